// The work on one executable that a delta of it needs on the updater's side, for timing whole:
//   pe_bench fields FILE      the image read and its reference fields found (a sweep)
//   pe_bench roundtrip FILE   that, the transform, the sweep of the transformed file and the
//                             restore, checked to give the file back byte for byte
// Prints the counts; exits with 1 where the file is no x86-64 image or the round trip fails.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "pe/bytes.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"

int main(int argc, char** argv) {
    using namespace kolbrin;
    if (argc != 3 || (std::strcmp(argv[1], "fields") != 0 && std::strcmp(argv[1], "roundtrip") != 0)) {
        std::fprintf(stderr, "usage: pe_bench fields|roundtrip FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bytes = [](const std::string& s) { return pe::bytes_of(s); };
    std::string why;
    const auto image = pe::read_image(bytes(file), &why);
    if (!image) {
        std::fprintf(stderr, "no x86-64 image: %s\n", why.c_str());
        return 1;
    }
    const std::vector<pe::Field> fields = pe::find_fields(*image, bytes(file));
    std::printf("%zu fields\n", fields.size());
    if (std::strcmp(argv[1], "fields") == 0) return 0;
    const pe::Transformed t = pe::transform(*image, bytes(file), fields);
    const auto swept = pe::read_image(bytes(t.bytes));
    std::string restored = t.bytes;
    if (swept) pe::restore(*swept, restored, pe::find_fields(*swept, bytes(t.bytes)), t.left);
    const bool same = swept && restored == file;
    std::printf("%zu left, round trip %s\n", t.left.size(), same ? "exact" : "FAILED");
    return same ? 0 : 1;
}
