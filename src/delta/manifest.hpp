// Portable code only: the manifest of a delta between two releases, the first entry of a delta
// archive, as lines of fields separated by tabs (no name of a file can hold a tab, a line break
// or any other control character):
//
//   KOLBRIN-DELTA <format>         1, or 2 for a delta that may hold exe lines
//   version <V>                    the release the delta leads to
//   from <I>                       the release it starts from
//   same <size> <x|-> <sha> <path>                          a file of V as I has it, same path
//   patch <size> <x|-> <sha> <path> <base sha> <base path>  made from a file of I by the next frame
//   whole <size> <x|-> <sha> <path>                          made by the next frame alone
//   exe <size> <x|-> <sha> <path> <base sha> <base path> <transformed sha> <image base> <map size>
//       <list size>            (format 2 only, one line) an executable made from an executable of
//                              I by the next entry: the shift map (map size bytes), the list of
//                              fields left as they were (list size bytes), then the frame, which
//                              decodes to the transformed file of SHA-256 <transformed sha> whose
//                              image base the projection takes (delta/executable.hpp)
//   folder <path>                  an empty folder of V
//   gone <size> <sha> <path>       a file of I that V no longer has
//   end
//
// <sha> is the SHA-256 of the file's contents in 64 lower-case hexadecimal digits; sizes and the
// image base are decimal, with no sign and no leading zero. Every file of V comes once; frames
// follow the manifest in the order of its patch, whole and exe lines. The
// manifest is signed with the delta, but read as strictly as any outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"

namespace kolbrin::delta {

struct Manifest {
    enum class Source { same, patch, whole, executable };
    struct File {
        Source source = Source::whole;
        std::string path;
        std::uint64_t size = 0;
        bool executable = false;
        base::Sha256Digest hash{};
        std::string base_path; // patch and executable only
        base::Sha256Digest base_hash{};
        // Executable only.
        base::Sha256Digest transformed_hash{};
        std::uint64_t image_base = 0;
        std::uint64_t map_size = 0;
        std::uint64_t left_size = 0;
        bool operator==(const File&) const = default;
    };
    struct Gone {
        std::string path;
        std::uint64_t size = 0;
        base::Sha256Digest hash{};
        bool operator==(const Gone&) const = default;
    };
    unsigned format = 1; // patches only; 2: executables too
    std::string version;
    std::string from;
    std::vector<File> files;
    std::vector<std::string> folders;
    std::vector<Gone> gone;
    bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view manifest_header = "KOLBRIN-DELTA 1";
inline constexpr std::string_view executable_manifest_header = "KOLBRIN-DELTA 2";
// The largest file an exe line makes: an image's sections lie within the first 4 GiB of its file
// (their offsets are 32-bit), and the rebuild holds the whole file in memory.
inline constexpr std::uint64_t max_executable_size = std::uint64_t{1} << 32;
// The manifest's entry name: it starts with the updater's own folder, which no file of a release
// can name, so it never stands for a file.
inline constexpr std::string_view manifest_entry_name = ".kolbrin-update/delta";

std::string format_manifest(const Manifest& manifest);
// nullopt for anything but a whole manifest: every line as above (exe lines in format 2 only), version texts
// of printable characters, paths that keep the rules of archive names and name the updater's own folder in no
// spelling, every path of V (files and folders) and every gone path once (as NTFS compares names), no gone
// path that V has. `error` (where given) gets the line and the reason.
std::optional<Manifest> parse_manifest(std::string_view text, base::ParseError* error = nullptr);

} // namespace kolbrin::delta
