// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace kolbrin::test_support {

class TempDir {
public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("kolbrin-test-" + std::to_string(seed()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The folder as the installation takes it: UTF-8, with its trailing separator.
inline std::string installation_directory(const TempDir& dir) {
    const auto u8 = dir.path().u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size()) +
           static_cast<char>(std::filesystem::path::preferred_separator);
}

} // namespace kolbrin::test_support
