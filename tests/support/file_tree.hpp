// Reading and laying out small file trees in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <zlib.h>

namespace kolbrin::test_support {

// Relative path (with "/") to content; directories end with "/" and have no content.
using FileTree = std::map<std::string, std::string>;

inline std::string utf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline FileTree read_tree(const std::filesystem::path& root) {
    FileTree tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        auto generic = std::filesystem::relative(it->path(), root).generic_u8string();
        std::string relative(reinterpret_cast<const char*>(generic.data()), generic.size());
        if (it->is_directory()) {
            tree[relative + "/"] = "";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            tree[relative] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return tree;
}

// The tree as read_tree gives it, without the updater's own folder where it holds just the lock,
// the record of the installed release that every installation keeps (record_of reads that), the
// list of versions undone, the release statements accepted last (each channel's, and their
// expiry), the channel chosen and the rollout identifier, and without the run's log at the top:
// anything else in that folder (a stray staged file, a journal) stays in the result and so shows in
// a comparison.
inline FileTree installed_tree(const std::filesystem::path& root) {
    FileTree tree = read_tree(root);
    for (auto it = tree.begin(); it != tree.end();) {
        const std::string& path = it->first;
        const auto own = [&](const std::string& name) { return path == name || path.ends_with("/" + name); };
        const bool log = path == "update.log";
        const auto kept = [&](const std::string& name) {
            return own(".kolbrin-update/" + name) ||
                   path.find(".kolbrin-update/" + name + "-") != std::string::npos;
        };
        it = own(".kolbrin-update/") || own(".kolbrin-update/lock") || own(".kolbrin-update/installed") ||
                     own(".kolbrin-update/undone") || kept("statement") || kept("expires") ||
                     own(".kolbrin-update/channel") || own(".kolbrin-update/identifier") || log
                 ? tree.erase(it)
                 : std::next(it);
    }
    return tree;
}

// The record of the installed release, as it lies on disk; empty where there is none.
inline std::string record_of(const std::filesystem::path& root) {
    return read_file(root / ".kolbrin-update" / "installed");
}

// The tree with each content replaced by its size and CRC-32: what a failed comparison prints.
inline FileTree digest(const FileTree& tree) {
    FileTree out;
    for (const auto& [path, content] : tree) {
        auto crc =
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
        out[path] = std::to_string(content.size()) + " bytes, CRC " + std::to_string(crc);
    }
    return out;
}

inline void write_tree(const std::filesystem::path& root, const FileTree& tree) {
    for (const auto& [relative, content] : tree) {
        std::filesystem::path p = root / std::filesystem::u8path(relative);
        if (!relative.empty() && relative.back() == '/') {
            std::filesystem::create_directories(p);
        } else {
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
        }
    }
}

} // namespace kolbrin::test_support
