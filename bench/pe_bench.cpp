// The work on one executable that a delta of it needs, for timing whole:
//   pe_bench fields FILE        the image read and its reference fields found (a sweep)
//   pe_bench roundtrip FILE     that, the transform, the sweep of the transformed file and the
//                               restore, checked to give the file back byte for byte
//   pe_bench make OLD NEW OUT   the publisher's half: the frame that understands executables of
//                               NEW against OLD (zstd level 19, as update-sign makes it), written
//                               to OUT, and the plain patch beside it; prints both sizes
//   pe_bench rebuild OLD OUT    the updater's half: NEW rebuilt from OLD and OUT, on one thread
// Exits with 1 where a file is no x86-64 image, the round trip fails or no frame rebuilds NEW.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "base/sha256.hpp"
#include "delta/executable.hpp"
#include "pe/bytes.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"
#include "tools/executable_delta.hpp"

namespace {

using namespace kolbrin;

std::string read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// OUT: each part as an 8-byte little-endian size and its bytes.
void put(std::string& out, std::string_view part) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>(std::uint64_t{part.size()} >> (8 * i));
    out += part;
}
std::string_view take(std::string_view& in) {
    std::uint64_t size = 0;
    for (int i = 0; i < 8 && i < static_cast<int>(in.size()); ++i)
        size |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
    in.remove_prefix(std::min<std::size_t>(8, in.size()));
    const std::string_view part = in.substr(0, size);
    in.remove_prefix(part.size());
    return part;
}
std::uint64_t number(std::string_view part) {
    std::uint64_t n = 0;
    std::memcpy(&n, part.data(), std::min(part.size(), sizeof n));
    return n;
}
std::string_view as_text(const std::uint64_t& n) {
    return {reinterpret_cast<const char*>(&n), sizeof n};
}

int fields_or_roundtrip(bool roundtrip, const std::string& file) {
    std::string why;
    const auto image = pe::read_image(pe::bytes_of(file), &why);
    if (!image) {
        std::fprintf(stderr, "no x86-64 image: %s\n", why.c_str());
        return 1;
    }
    const std::vector<pe::Field> fields = pe::find_fields(*image, pe::bytes_of(file));
    std::printf("%zu fields\n", fields.size());
    if (!roundtrip) return 0;
    const pe::Transformed t = pe::transform(*image, pe::bytes_of(file), fields);
    const auto swept = pe::read_image(pe::bytes_of(t.bytes));
    std::string restored = t.bytes;
    if (swept) pe::restore(*swept, restored, pe::find_fields(*swept, pe::bytes_of(t.bytes)), t.left);
    const bool same = swept && restored == file;
    std::printf("%zu left, round trip %s\n", t.left.size(), same ? "exact" : "FAILED");
    return same ? 0 : 1;
}

int make(const std::string& old_file, const std::string& new_file, const char* out_path) {
    const tools::FrameOptions options{.level = 19, .threads = 0};
    const auto frame = tools::make_executable_frame(old_file, new_file, options);
    if (!frame) {
        std::fprintf(stderr, "no frame rebuilds the new file\n");
        return 1;
    }
    const std::size_t plain = tools::make_frame(old_file, new_file, options).size();
    std::string out;
    const base::Sha256Digest hash = base::sha256(new_file);
    const std::uint64_t size = new_file.size();
    for (const std::string_view part :
         {std::string_view(frame->map), std::string_view(frame->left), as_text(frame->new_base),
          as_text(size), std::string_view(reinterpret_cast<const char*>(frame->transformed_hash.data()), 32),
          std::string_view(reinterpret_cast<const char*>(hash.data()), 32), std::string_view(frame->frame)})
        put(out, part);
    std::ofstream(out_path, std::ios::binary) << out;
    std::printf("executable %llu bytes (map %zu, list %zu, frame %zu), plain patch %zu bytes, ratio %.3f\n",
                static_cast<unsigned long long>(frame->cost()), frame->map.size(), frame->left.size(),
                frame->frame.size(), plain, static_cast<double>(frame->cost()) / static_cast<double>(plain));
    return 0;
}

int rebuild(std::string old_file, const std::string& made) {
    std::string_view in(made);
    delta::ExecutablePatch patch;
    patch.map = take(in);
    patch.left = take(in);
    patch.new_base = number(take(in));
    patch.size = number(take(in));
    std::memcpy(patch.transformed_hash.data(), take(in).data(), 32);
    std::memcpy(patch.hash.data(), take(in).data(), 32);
    const std::string_view frame = take(in);
    patch.frame = {frame.data(), frame.size()};
    delta::FrameDecoder decoder;
    const std::string file = delta::rebuild_executable(decoder, std::move(old_file), patch, "NEW");
    std::printf("rebuilt %zu bytes\n", file.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "fields" || mode == "roundtrip") && argc == 3)
        return fields_or_roundtrip(mode == "roundtrip", read(argv[2]));
    if (mode == "make" && argc == 5) return make(read(argv[2]), read(argv[3]), argv[4]);
    if (mode == "rebuild" && argc == 4) {
        try {
            return rebuild(read(argv[2]), read(argv[3]));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "usage: pe_bench fields|roundtrip FILE\n       pe_bench make OLD NEW OUT\n"
                         "       pe_bench rebuild OLD OUT\n");
    return 2;
}
