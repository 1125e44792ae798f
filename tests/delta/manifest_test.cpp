/*
 * Checks that a delta's manifest survives being written and read back in both of its formats, and
 * that the parser gives nothing at all for a text that is damaged or names unacceptable paths. Two
 * sample manifests are formatted first, and their text is parsed again and compared. Many of the
 * broken texts are then cut or spliced from those results, so they depend on the samples' exact
 * values; the others add a line to a short valid beginning.
 */
#include "delta/manifest.hpp"

#include <gtest/gtest.h>

namespace kolbrin::delta {
namespace {

// Both are well-formed hashes, being 64 lower-case hexadecimal digits, so a line that uses them is
// not refused on their account.
const std::string a(64, 'a'), b(64, 'b');

// Holds a file of each source that format 1 knows, along with the awkward values that must
// survive: a space in a version and in a path, and a size of 0.
Manifest sample() {
    Manifest m;
    m.version = "1.7";
    m.from = "1.5 beta";
    m.files = {{Manifest::Source::same, "kolbrin.exe", 10, true, base::sha256("k"), {}, {}},
               {Manifest::Source::patch, "bin/lib-2.dll", 3, false, base::sha256("two"), "bin/lib-1.dll",
                base::sha256("one")},
               {Manifest::Source::whole, "data/a b.txt", 0, false, base::sha256(""), {}, {}}};
    m.folders = {"empty"};
    m.gone = {{"old.txt", 3, base::sha256("old")}};
    return m;
}

// The same delta in the format that may hold executables' frames.
Manifest executable_sample() {
    Manifest m = sample();
    m.format = 2;
    Manifest::File exe{
        Manifest::Source::executable, "bin/app.exe", 70000, true, base::sha256("new"), "bin/app.exe",
        base::sha256("old")};
    exe.transformed_hash = base::sha256("transformed");
    // Written in decimal this is 5368709120, the text that one of the broken cases searches for.
    // That case and the ones about sizes must follow if these values change.
    exe.image_base = 0x140000000;
    exe.map_size = 9;
    exe.left_size = 1;
    // The file comes last in the list, so its line stands directly before the folder line.
    m.files.push_back(exe);
    return m;
}

TEST(Manifest, FormatsAndParsesOnlyWholeManifestsWithPlainPaths) {
    const Manifest m = sample();
    const std::string text = format_manifest(m);
    // Asserted because the broken texts below are made from this one and would mean little if it
    // were not valid itself.
    ASSERT_EQ(parse_manifest(text), m);
    const std::string exe_text = format_manifest(executable_sample());
    ASSERT_EQ(exe_text.substr(0, 16), "KOLBRIN-DELTA 2\n");
    ASSERT_EQ(parse_manifest(exe_text), executable_sample());
    // The first match is the start of the line: the earlier path kolbrin.exe ends its line, so a
    // newline follows it and not a tab. The end lies behind the newline, so the line is taken
    // whole.
    const std::size_t exe_at = exe_text.find("exe\t"), exe_end = exe_text.find('\n', exe_at) + 1;
    const std::string exe_line = exe_text.substr(exe_at, exe_end - exe_at);
    // The replacement has to bring its own newline, since the original one is removed with the
    // line.
    const auto with_exe_line = [&](const std::string& line) {
        return exe_text.substr(0, exe_at) + line + exe_text.substr(exe_end);
    };

    // This beginning is valid and needs only the end line, as the last check shows, so a case
    // built on it fails through what it adds.
    const std::string head = "KOLBRIN-DELTA 1\nversion\t1.7\nfrom\t1.5\n";
    struct Case {
        const char* why;
        std::string text;
    };
    // The offsets count characters: the last 4 are "end" and its newline, and the first 15 are the
    // format line without its newline. Numbers sit just past their limits: 4294967297 is 2^32 + 1,
    // and 18446744073709551616 is 2^64. The version with the control character is split into two
    // literals because the 7 would otherwise be read as part of the hexadecimal escape.
    const Case broken[] = {
        {"empty", ""},
        {"cut off before the end line", text.substr(0, text.size() - 4)},
        {"cut off in a line", text.substr(0, text.size() - 1)},
        {"past the end line", text + "folder\tx\n"},
        {"another format", "KOLBRIN-DELTA 3" + text.substr(15)},
        {"an exe line in format 1",
         text.substr(0, text.find("folder\t")) + exe_line + text.substr(text.find("folder\t"))},
        {"an exe line without its list size", with_exe_line(exe_line.substr(0, exe_line.rfind('\t')) + "\n")},
        {"an exe line without its base", with_exe_line("exe\t1\t-\t" + a + "\tx\t" + b + "\t5\t9\t1\n")},
        {"an image base with a leading zero",
         std::string(exe_text).replace(exe_text.find("\t5368709120\t"), 12, "\t05368709120")},
        {"an executable beyond 4 GiB", std::string(exe_text).replace(exe_at, 9, "exe\t4294967297")},
        {"a map size beyond 64 bits",
         std::string(exe_text).replace(exe_text.find("\t9\t1\n"), 3, "\t18446744073709551616")},
        {"no from line", "KOLBRIN-DELTA 1\nversion\t1.7\nend\n"},
        {"a control character in a version", "KOLBRIN-DELTA 1\nversion\t1.\x01"
                                             "7\nfrom\t1.5\nend\n"},
        {"an empty version", "KOLBRIN-DELTA 1\nversion\t\nfrom\t1.5\nend\n"},
        {"an unknown word", head + "copy\t1\t-\t" + a + "\tx\nend\n"},
        {"a field too many", head + "whole\t1\t-\t" + a + "\tx\ty\nend\n"},
        {"a field too few", head + "patch\t1\t-\t" + a + "\tx\t" + b + "\nend\n"},
        {"a size with a sign", head + "whole\t+1\t-\t" + a + "\tx\nend\n"},
        {"a size with a leading zero", head + "whole\t01\t-\t" + a + "\tx\nend\n"},
        {"a size beyond 64 bits", head + "whole\t18446744073709551616\t-\t" + a + "\tx\nend\n"},
        {"an upper-case hash", head + "whole\t1\t-\t" + std::string(64, 'A') + "\tx\nend\n"},
        {"a short hash", head + "whole\t1\t-\t" + a.substr(1) + "\tx\nend\n"},
        {"an execute field other than x or -", head + "whole\t1\ty\t" + a + "\tx\nend\n"},
        {"a path leading out", head + "whole\t1\t-\t" + a + "\t../x\nend\n"},
        {"an absolute path", head + "whole\t1\t-\t" + a + "\t/x\nend\n"},
        {"a backslash", head + "whole\t1\t-\t" + a + "\ta\\x\nend\n"},
        {"the updater's folder", head + "whole\t1\t-\t" + a + "\t.KOLBRIN-UPDATE/x\nend\n"},
        {"a base leading out", head + "patch\t1\t-\t" + a + "\tx\t" + b + "\t../y\nend\n"},
        {"a path twice in NTFS' spelling",
         head + "whole\t1\t-\t" + a + "\tX\nsame\t1\t-\t" + a + "\tx\nend\n"},
        {"a folder that is a file's path", head + "whole\t1\t-\t" + a + "\tx\nfolder\tX\nend\n"},
        {"a gone path the release has", head + "whole\t1\t-\t" + a + "\tx\ngone\t1\t" + b + "\tx\nend\n"},
        {"a gone path twice", head + "gone\t1\t" + a + "\ty\ngone\t1\t" + b + "\tY\nend\n"},
        {"a gone line without its size", head + "gone\t" + a + "\ty\nend\n"},
        {"a carriage return", head + "whole\t1\t-\t" + a + "\tx\r\nend\n"},
    };
    for (const Case& c : broken)
        EXPECT_EQ(parse_manifest(c.text), std::nullopt) << c.why;
    // A minimal one: no files at all.
    EXPECT_NE(parse_manifest(head + "end\n"), std::nullopt);
}

} // namespace
} // namespace kolbrin::delta
