// Portable code only: the manifest of a delta between two releases, the first entry of a delta
// archive, as lines of fields separated by tabs (no name of a file can hold a tab, a line break
// or any other control character):
//
//   KOLBRIN-DELTA 1
//   version <V>                    the release the delta leads to
//   from <I>                       the release it starts from
//   same <size> <x|-> <sha> <path>                          a file of V as I has it, same path
//   patch <size> <x|-> <sha> <path> <base sha> <base path>  made from a file of I by the next frame
//   whole <size> <x|-> <sha> <path>                          made by the next frame alone
//   folder <path>                  an empty folder of V
//   gone <size> <sha> <path>       a file of I that V no longer has
//   end
//
// <sha> is the SHA-256 of the file's contents in 64 lower-case hexadecimal digits. Every file of
// V comes once; frames follow the manifest in the order of its patch and whole lines. The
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
    enum class Source { same, patch, whole };
    struct File {
        Source source = Source::whole;
        std::string path;
        std::uint64_t size = 0;
        bool executable = false;
        base::Sha256Digest hash{};
        std::string base_path; // patch only
        base::Sha256Digest base_hash{};
        bool operator==(const File&) const = default;
    };
    struct Gone {
        std::string path;
        std::uint64_t size = 0;
        base::Sha256Digest hash{};
        bool operator==(const Gone&) const = default;
    };
    std::string version;
    std::string from;
    std::vector<File> files;
    std::vector<std::string> folders;
    std::vector<Gone> gone;
    bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view manifest_header = "KOLBRIN-DELTA 1";
// The manifest's entry name: it starts with the updater's own folder, which no file of a release
// can name, so it never stands for a file.
inline constexpr std::string_view manifest_entry_name = ".kolbrin-update/delta";

std::string format_manifest(const Manifest& manifest);
// nullopt for anything but a whole manifest: every line as above, version texts of printable
// characters, paths that keep the rules of archive names and name the updater's own folder in
// no spelling, every path of V (files and folders) and every gone path once (as NTFS compares
// names), no gone path that V has.
// `error` (where given) gets the line and the reason.
std::optional<Manifest> parse_manifest(std::string_view text, base::ParseError* error = nullptr);

} // namespace kolbrin::delta
