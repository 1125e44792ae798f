// Deltas made by the publisher's half (libzstd's compressor, Linux only) and read by the
// updater's.
#include <gtest/gtest.h>

#include <map>

#include "base/failure.hpp"
#include "delta/delta_archive.hpp"
#include "delta/executable.hpp"
#include "delta/frame.hpp"
#include "support/pe_builder.hpp"
#include "support/random_bytes.hpp"
#include "support/wide_frame.hpp"
#include "tools/delta_maker.hpp"
#include "tools/executable_delta.hpp"
#include "zip/archive_check.hpp"
#include "zip/zip_writer.hpp"

namespace kolbrin::delta {
namespace {

using tools::Release;
using tools::ReleaseFile;

using test_support::random_bytes;

// A library rebuilt with a few scattered changes.
std::string rebuilt(std::string data, unsigned seed) {
    // A seed names one fixed sequence of positions, so a failing run can be repeated exactly. The
    // data must not be empty, because each position is taken modulo its size.
    std::mt19937 random(seed);
    // XOR with a nonzero value changes the byte it hits, but a position drawn twice gets its old
    // value back. So at most 12 bytes differ, and the length never changes.
    for (int i = 0; i < 12; ++i)
        data[random() % data.size()] ^= 0x5A;
    return data;
}

// With threads at 0 a whole frame is made by one worker, as the test of large frames below checks.
const tools::FrameOptions fast{.level = 3, .threads = 0};

using test_support::wide_frame;

// Decodes one frame in a single call and joins the pieces handed to the callback. An empty base
// stands for a whole frame. A refusal leaves as base::Failure, so the pieces collected until then
// never reach the caller. The name "f" given here is the one that ends the expected messages.
std::string decoded(const std::string& frame, std::string_view base, std::uint64_t size,
                    const base::Sha256Digest& hash) {
    FrameDecoder decoder;
    std::string out;
    decoder.decode({frame.data(), frame.size()}, {base.data(), base.size()}, size, hash, "f",
                   [&](const char* data, std::size_t n) { out.append(data, n); });
    return out;
}

// Turns the outcome into text: empty when the frame decodes, otherwise the message of the failure.
// A failure of another kind is recorded against the test but its message is still returned; an
// exception of another type passes through.
std::string refusal(const std::string& frame, std::string_view base, std::uint64_t size,
                    const base::Sha256Digest& hash) {
    try {
        decoded(frame, base, size, hash);
        return "";
    } catch (const base::Failure& f) {
        EXPECT_EQ(f.kind(), base::FailureKind::archive_damaged);
        return f.message();
    }
}

TEST(DeltaFrame, APatchDecodesAgainstItsBaseToExactlyItsFile) {
    // Random bytes hardly compress, so a patch of 300000 of them can only be small if it refers to
    // the base. That is what the bound of 2000 bytes relies on.
    const std::string base = random_bytes(300000, 1), file = rebuilt(base, 2);
    const std::string patch = tools::make_frame(base, file, fast), whole = tools::make_frame({}, file, fast);
    EXPECT_LT(patch.size(), 2000u); // the base's bytes are referenced, not repeated
    const auto hash = base::sha256(file);
    EXPECT_EQ(decoded(patch, base, file.size(), hash), file);
    EXPECT_EQ(decoded(whole, {}, file.size(), hash), file);
    // The empty file is an edge case of its own: the frame yields no bytes, yet the size 0 and the
    // hash of nothing must still match.
    EXPECT_EQ(decoded(tools::make_frame({}, "", fast), {}, 0, base::sha256("")), "");

    // Every kind of damage below gives this same text, so the message tells which file is affected
    // but not which check refused it.
    const std::string damaged = "Beschädigter Datenblock im Delta: f";
    // This base has the length of the right one and differs in a few bytes only, so a check of
    // sizes alone would let it through.
    EXPECT_EQ(refusal(patch, rebuilt(base, 3), file.size(), hash), damaged); // another base
    // Frame, base and size all fit here; only the expected hash is wrong.
    EXPECT_EQ(refusal(patch, base, file.size(), base::sha256("other")), damaged);
    EXPECT_EQ(refusal(patch, base, file.size() + 1, hash), damaged); // the manifest's size is not the frame's
    EXPECT_EQ(refusal(patch.substr(0, patch.size() - 3), base, file.size(), hash), damaged);
    EXPECT_EQ(refusal(patch + patch, base, file.size(), hash), damaged); // a second frame
    EXPECT_EQ(refusal("not a frame", base, file.size(), hash), damaged);
    // A frame asking for a window beyond its base and file, refused however well it decodes.
    const std::string small = random_bytes(4096, 4);
    // The second argument is the logarithm of the window: 12 asks for 4096 bytes, exactly the size
    // of the file, and is still allowed.
    EXPECT_EQ(decoded(wide_frame(small, 12), {}, small.size(), base::sha256(small)),
              small); // 4 KiB: its size
    // One step more asks for 8192 bytes for a file of 4096 without a base, which is already too
    // much.
    EXPECT_EQ(refusal(wide_frame(small, 13), {}, small.size(), base::sha256(small)), damaged);
    EXPECT_EQ(refusal(wide_frame(small, 27), {}, small.size(), base::sha256(small)), damaged);
    // A base raises the bound but does not lift it: 300000 + 4096 bytes fit in a window of 2^19,
    // far below the 2^27 asked for.
    EXPECT_EQ(refusal(wide_frame(small, 27), base, small.size(), base::sha256(small)), damaged);
    // The bound is the smallest power of two that holds both sizes together. 1024 + 3072 is 4096
    // and gives 12; one byte more is 4097 and gives 13. With nothing at all it stays at 10.
    EXPECT_EQ(window_log_bound(1024, 4096 - 1024), 12u);
    EXPECT_EQ(window_log_bound(1024, 4096 - 1023), 13u);
    EXPECT_EQ(window_log_bound(0, 0), 10u);

    // A large file's whole frame, made by zstd's workers, decodes as any other.
    std::string large;
    // Each round changes the same random mebibyte at other positions, so the result is 17 MiB long
    // and its parts are nearly alike.
    for (unsigned k = 0; k < 17; ++k)
        large += rebuilt(random_bytes(1 << 20, 5), k);
    const tools::FrameOptions workers{.level = 3, .threads = 4};
    // The four threads are an upper limit: 17 MiB are only enough for two workers.
    EXPECT_EQ(tools::whole_frame_workers(large.size(), workers), 2u);
    EXPECT_EQ(tools::whole_frame_workers(large.size(), fast), 1u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 17 MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(decoded(tools::make_frame({}, large, workers), {}, large.size(), base::sha256(large)) ==
                large);
}

// The same path is preferred. Otherwise a candidate must agree in folder, extension and the name
// around its numbers, and have as many numbers. Among those the longest common beginning decides:
// for bin/lib-8.17.3.dll, the earlier 8.17.2 shares "bin/lib-8.17." while 7.99.9 shares only
// "bin/lib-".
TEST(DeltaBase, TheSamePathElseTheSameShapeInTheSameFolder) {
    // The order of these files matters, because a tie goes to the one listed first: 7.99.9 stands
    // before 8.17.2 for the case of bin/lib-9.0.0.dll.
    Release earlier;
    for (const char* path :
         {"bin/lib-7.99.9.dll", "bin/lib-8.17.2.dll", "bin/lib-8.1.dll", "bin/lib-8.17.2.pdb",
          "lib-8.17.2.dll", "bin/other-1.dll", "readme.txt", "bin/Plugin.dll"})
        earlier.files.push_back({path, path, false});
    struct Case {
        const char* path;
        const char* base; // "" for none
    } cases[] = {
        {"readme.txt", "readme.txt"},
        {"bin/plugin.dll", "bin/Plugin.dll"},         // the same path as Windows compares names
        {"bin/lib-8.17.3.dll", "bin/lib-8.17.2.dll"}, // the longest common beginning wins
        {"bin/lib-9.0.0.dll", "bin/lib-7.99.9.dll"},  // a tie: the first of the earlier release
        {"bin/lib-9.0.dll", "bin/lib-8.1.dll"},       // two numbers, not three
        {"bin/lib-8.17.3.so", ""},                    // another extension
        {"data/lib-8.17.3.dll", ""},                  // another folder
        {"bin/libx-8.17.3.dll", ""},                  // another name
        {"lib-8.17.3.dll", "lib-8.17.2.dll"},
    };
    for (const Case& c : cases) {
        const ReleaseFile* base = tools::choose_base(c.path, earlier);
        // A null pointer means that no file is fit to be a base; it is turned into the empty
        // string so that one comparison covers both outcomes.
        EXPECT_EQ(base == nullptr ? "" : base->path, c.base) << c.path;
    }
}

// The files a delta makes, from the earlier release's files: what the updater will do, without
// the installation.
Release apply(const std::string& bytes, const Release& earlier, std::string_view version,
              std::string_view from, unsigned format = 1) {
    const std::span<const char> archive(bytes.data(), bytes.size());
    const DeltaArchive delta =
        read_delta_archive(archive, zip::examine_archive(archive), version, from, format);
    // The map holds pointers into the caller's release, which outlives it. Looking up with at()
    // below makes a path that the earlier release lacks throw instead of yielding an empty file.
    std::map<std::string, const ReleaseFile*> by_path;
    for (const ReleaseFile& f : earlier.files)
        by_path[f.path] = &f;
    Release out;
    out.folders = delta.manifest.folders;
    // One index serves three lists: the manifest's files, the frames and the executables' parts
    // belong together by position.
    for (std::size_t k = 0; k < delta.manifest.files.size(); ++k) {
        const Manifest::File& f = delta.manifest.files[k];
        ReleaseFile file{f.path, {}, f.executable};
        // An unchanged file is taken from the earlier release under its own path, and no frame is
        // decoded for it.
        if (f.source == Manifest::Source::same) {
            file.data = by_path.at(f.path)->data;
        } else {
            // Stays empty for a whole file, which is how the decoder is told that there is no
            // base.
            std::string_view base;
            // The base is found by its own path, which differs from the new one when a library is
            // renamed with its version, as from bin/lib-1.2.dll to bin/lib-1.3.dll.
            if (f.source == Manifest::Source::patch || f.source == Manifest::Source::executable) {
                base = by_path.at(f.base_path)->data;
                EXPECT_EQ(base::sha256(base), f.base_hash);
            }
            // An executable's frame does not give the file directly: it gives a transformed image,
            // which is then restored. That is why two hashes go along, one for the transformed
            // bytes and one for the finished file.
            if (f.source == Manifest::Source::executable) {
                FrameDecoder decoder;
                const ExecutablePatch patch{delta.executables[k].map,
                                            delta.executables[k].left,
                                            f.image_base,
                                            delta.frames[k],
                                            f.size,
                                            f.transformed_hash,
                                            f.hash};
                file.data = rebuild_executable(decoder, std::string(base), patch, f.path);
            } else {
                file.data = decoded(std::string(delta.frames[k].begin(), delta.frames[k].end()), base, f.size,
                                    f.hash);
            }
        }
        // The files keep the manifest's order, and same_release depends on it because it compares
        // by position.
        out.files.push_back(std::move(file));
    }
    return out;
}

bool same_release(const Release& a, const Release& b) {
    // The counts must be equal before the loop, which uses one index for both lists.
    if (a.folders != b.folders || a.files.size() != b.files.size()) return false;
    for (std::size_t i = 0; i < a.files.size(); ++i)
        if (a.files[i].path != b.files[i].path || a.files[i].data != b.files[i].data ||
            a.files[i].executable != b.files[i].executable)
            return false;
    return true;
}

TEST(Delta, EveryKindOfChangeMakesTheNewReleaseFromTheOld) {
    const std::string library = random_bytes(200000, 7);
    // The positions in this list are used below: the new release takes the bytes of files 2 and 5
    // from here, so that kolbrin.exe and unchanged.bin are identical in both.
    const Release earlier{{{"bin/lib-1.2.dll", library, false},
                           {"changed.txt", "one two three four five six seven", false},
                           {"kolbrin.exe", random_bytes(5000, 8), true},
                           {"removed.txt", "gone soon", false},
                           {"script.sh", "#!/bin/sh\necho\n", false},
                           {"unchanged.bin", random_bytes(10000, 9), false}},
                          {}};
    const Release release{{{"added.txt", "new here", false},
                           {"bin/lib-1.3.dll", rebuilt(library, 10), false},
                           {"changed.txt", "one two three four FIVE six seven", false},
                           {"kolbrin.exe", earlier.files[2].data, true},
                           {"script.sh", "#!/bin/sh\necho\n", true}, // the execute bit only
                           {"unchanged.bin", earlier.files[5].data, false}},
                          {"empty"}};
    const std::string bytes = tools::make_delta(release, "1.3", earlier, "1.2", fast);
    // Comparing the complete result covers what the checks of single sources below leave out, such
    // as the empty folder and the execute bits.
    EXPECT_TRUE(same_release(apply(bytes, earlier, "1.3", "1.2"), release));

    const std::span<const char> archive(bytes.data(), bytes.size());
    const DeltaArchive delta = read_delta_archive(archive, zip::examine_archive(archive), "1.3", "1.2");
    std::map<std::string, Manifest::Source> sources;
    for (const auto& f : delta.manifest.files)
        sources[f.path] = f.source;
    EXPECT_EQ(sources["unchanged.bin"], Manifest::Source::same);
    EXPECT_EQ(sources["kolbrin.exe"], Manifest::Source::same);
    // This path is new, so its base was chosen by the shape of the name, and the patch is made
    // against bin/lib-1.2.dll.
    EXPECT_EQ(sources["bin/lib-1.3.dll"], Manifest::Source::patch);
    EXPECT_EQ(sources["script.sh"], Manifest::Source::patch); // a new execute bit is not "same"
    EXPECT_EQ(sources["added.txt"], Manifest::Source::whole);
    // The size is asserted, not just expected, because the next lines index into the list.
    ASSERT_EQ(delta.manifest.gone.size(), 2u); // removed.txt, and the library under its old name
    EXPECT_EQ(delta.manifest.gone[0].path, "bin/lib-1.2.dll");
    EXPECT_EQ(delta.manifest.gone[1].path, "removed.txt");
    // Unchanged files cost nothing; the library costs its changes.
    EXPECT_LT(bytes.size(), 4000u);

    // From an empty release, everything is whole; the result is the same.
    EXPECT_TRUE(
        same_release(apply(tools::make_delta(release, "1.3", {}, "0", fast), {}, "1.3", "0"), release));
}

// The sources of a delta's files, by path.
std::map<std::string, Manifest::Source> sources_of(const std::string& bytes, unsigned format) {
    // The version pair is fixed to "2" from "1", so only deltas made for that pair can be given
    // here; others throw, as does a delta of another format.
    const std::span<const char> archive(bytes.data(), bytes.size());
    std::map<std::string, Manifest::Source> sources;
    for (const auto& f :
         read_delta_archive(archive, zip::examine_archive(archive), "2", "1", format).manifest.files)
        sources[f.path] = f.source;
    return sources;
}

// An executable that moved most of its code is made by the frame that understands executables,
// in a delta of its own format; today's delta beside it is byte for byte what it was, and every
// other file, a 32-bit image among them, is made as there.
TEST(Delta, ExecutablesGetAFormatOfTheirOwnBesideTodaysDelta) {
    test_support::PeLayout x86 = test_support::random_image(3);
    // 0x10B marks the optional header of a 32-bit image (PE32).
    x86.magic = 0x10B;
    const std::string image32 = test_support::build_pe(x86);
    const std::string library = random_bytes(200000, 7);
    const Release earlier{{{"bin/app.exe", test_support::program_image(1), true},
                           {"bin/lib.dll", library, false},
                           {"bin/old32.dll", image32, false},
                           {"bin/small.dll", test_support::two_function_image(0x20), false}},
                          {}};
    std::string image32_changed = image32;
    // One flipped bit leaves the layout alone but forces an entry for this file, so its source can
    // be checked in both formats.
    image32_changed[0x2000] ^= 1;
    const Release release{{{"bin/app.exe", test_support::program_image(2), true},
                           {"bin/lib.dll", rebuilt(library, 3), false},
                           {"bin/old32.dll", image32_changed, false},
                           {"bin/small.dll", test_support::two_function_image(0), false}},
                          {}};
    const tools::Deltas deltas = tools::make_deltas(release, "2", earlier, "1", fast, true);
    // Asking for the second delta must not change the first: it has to equal what make_delta gives
    // alone.
    EXPECT_EQ(deltas.patches, tools::make_delta(release, "2", earlier, "1", fast));
    // The second delta is optional, so its presence is asserted before it is dereferenced below.
    ASSERT_TRUE(deltas.executables);
    EXPECT_TRUE(same_release(apply(deltas.patches, earlier, "2", "1"), release));
    EXPECT_TRUE(same_release(apply(*deltas.executables, earlier, "2", "1", 2), release));
    const auto sources = sources_of(*deltas.executables, 2);
    EXPECT_EQ(sources.at("bin/app.exe"), Manifest::Source::executable);
    EXPECT_EQ(sources.at("bin/lib.dll"), Manifest::Source::patch);
    EXPECT_EQ(sources.at("bin/old32.dll"), Manifest::Source::patch);
    // A function moved back in a file of two: the map costs more than the frame saves (a few bytes,
    // with this zstd), and the plain patch stays.
    const auto small = tools::make_executable_frame(earlier.files[3].data, release.files[3].data, fast);
    ASSERT_TRUE(small);
    // The cost counts the map and the list of fields along with the frame, and it is this sum that
    // has to beat the plain patch.
    EXPECT_GT(small->cost(), tools::make_frame(earlier.files[3].data, release.files[3].data, fast).size());
    EXPECT_EQ(sources.at("bin/small.dll"), Manifest::Source::patch);
    EXPECT_EQ(sources_of(deltas.patches, 1).at("bin/app.exe"), Manifest::Source::patch);
    // The gain is required, not just hoped for: the delta with the executable's frame must be less
    // than half the size of the plain one.
    EXPECT_LT(deltas.executables->size() * 2, deltas.patches.size());
    // Each format is read only as itself.
    for (const auto& [bytes, format] : {std::pair{deltas.patches, 2u}, std::pair{*deltas.executables, 1u}}) {
        const std::span<const char> archive(bytes.data(), bytes.size());
        try {
            read_delta_archive(archive, zip::examine_archive(archive), "2", "1", format);
            // Reached only if the archive was read without an exception, which would mean that the
            // format went unchecked.
            ADD_FAILURE() << "read as format " << format;
        } catch (const base::Failure& f) {
            EXPECT_EQ(f.message(), "Das Delta ist unbrauchbar: Liste einer anderen Art");
        }
    }
    // Where no frame that understands executables is the smaller, there is no such delta: images
    // that changed in place (the plain patch wins), and files that are no images.
    std::string in_place = test_support::program_image(1);
    in_place[0x1500] ^= 1;
    const Release small_change{{{"bin/app.exe", in_place, true},
                                {"bin/lib.dll", rebuilt(library, 3), false},
                                {"bin/old32.dll", image32_changed, false}},
                               {}};
    // The last argument asks for the second delta here too, and still none is made, because it
    // would hold no executable frame.
    EXPECT_EQ(tools::make_deltas(small_change, "2", earlier, "1", fast, true).executables, std::nullopt);
    // The same releases gave a second delta above; without the request there is none, whatever it
    // would save.
    EXPECT_EQ(tools::make_deltas(release, "2", earlier, "1", fast, false).executables, std::nullopt);
}

TEST(Delta, OnlyTheLayoutOfADeltaForItsPairIsRead) {
    const Release earlier{{{"a.txt", "aaaa", false}}, {}};
    const Release release{{{"a.txt", "aaab", false}, {"b.txt", "b", false}}, {}};
    const std::string good = tools::make_delta(release, "2", earlier, "1", fast);
    // Reads an archive as far as its layout and returns the message of the refusal, or an empty
    // string if it was accepted. Inside this test it hides the function of the same name that
    // decodes frames.
    auto refusal = [](const std::string& bytes, std::string_view version, std::string_view from) {
        try {
            const std::span<const char> archive(bytes.data(), bytes.size());
            read_delta_archive(archive, zip::examine_archive(archive), version, from);
            return std::string();
        } catch (const base::Failure& f) {
            return f.message();
        }
    };
    // The untouched delta must pass first, or the refusals below would prove nothing.
    EXPECT_EQ(refusal(good, "2", "1"), "");
    EXPECT_EQ(refusal(good, "2", "0"), "Das Delta ist unbrauchbar: Liste für ein anderes Versionspaar");
    // The list is taken from a real delta, so the archives built by hand below have a valid list
    // and are refused for their entries.
    const std::string manifest =
        format_manifest(read_delta_archive({good.data(), good.size()},
                                           zip::examine_archive({good.data(), good.size()}), "2", "1")
                            .manifest);
    auto with = [&](std::vector<zip::WriterEntry> entries) { return zip::write_zip(entries); };
    const zip::WriterEntry list{.name = ".kolbrin-update/delta", .data = manifest};
    // The data is no real frame. It passes all the same, since reading the archive checks names,
    // order and method but does not decode; method 0 means stored.
    const zip::WriterEntry a{.name = "a.txt", .data = "frame", .method = 0};
    const zip::WriterEntry b{.name = "b.txt", .data = "frame", .method = 0};
    EXPECT_EQ(refusal(with({a, list, b}), "2", "1"), "Das Delta ist unbrauchbar: keine Liste am Anfang");
    EXPECT_EQ(refusal(with({list, a}), "2", "1"), "Das Delta ist unbrauchbar: Datenblock fehlt: b.txt");
    // The entries must follow the order of the list. Here b.txt stands where a.txt is due, and the
    // message names the entry that was found.
    EXPECT_EQ(refusal(with({list, b, a}), "2", "1"),
              "Das Delta ist unbrauchbar: Datenblock passt nicht: b.txt");
    EXPECT_EQ(refusal(with({list, a, b, b}), "2", "1"),
              "Das Delta ist unbrauchbar: überzähliger Eintrag: b.txt");
    zip::WriterEntry deflated = b;
    // Method 8 is deflate. Name and position are right, so the method alone causes the refusal.
    deflated.method = 8;
    EXPECT_EQ(refusal(with({list, a, deflated}), "2", "1"),
              "Das Delta ist unbrauchbar: Datenblock passt nicht: b.txt");
    EXPECT_EQ(refusal(with({{.name = ".kolbrin-update/delta", .data = "KOLBRIN-DELTA 1\n"}}), "2", "1"),
              "Das Delta ist unbrauchbar: Liste unlesbar (Zeile 2: kein Ende)");
    // An executable's entry holds its map and its list before its frame.
    const std::string exe_manifest = "KOLBRIN-DELTA 2\nversion\t2\nfrom\t1\nexe\t5\t-\t" +
                                     std::string(64, 'a') + "\ta.exe\t" + std::string(64, 'b') + "\ta.exe\t" +
                                     std::string(64, 'c') + "\t4096\t3\t3\nend\n";
    // Joins the three parts with bars to show where the entry was cut. The list above gives 3
    // bytes to the map and 3 to the list of fields; the frame is whatever follows.
    const auto exe_delta = [&](const std::string& data) {
        try {
            const std::string bytes = with({{.name = ".kolbrin-update/delta", .data = exe_manifest},
                                            {.name = "a.exe", .data = data, .method = 0}});
            const std::span<const char> archive(bytes.data(), bytes.size());
            const DeltaArchive d = read_delta_archive(archive, zip::examine_archive(archive), "2", "1", 2);
            return std::string(d.executables[0].map) + "|" + std::string(d.executables[0].left) + "|" +
                   std::string(d.frames[0].begin(), d.frames[0].end());
        } catch (const base::Failure& f) {
            return f.message();
        }
    };
    EXPECT_EQ(exe_delta("mapletframe"), "map|let|frame");
    // Six bytes are just enough for map and list. The frame is then empty, which the layout
    // allows; only decoding could object.
    EXPECT_EQ(exe_delta("maplet"), "map|let|");
    // Four bytes cannot hold the 3 + 3 that the list promises, so the entry is refused before it
    // is cut.
    EXPECT_EQ(exe_delta("mapl"), "Das Delta ist unbrauchbar: Datenblock zu kurz: a.exe");
}

} // namespace
} // namespace kolbrin::delta
