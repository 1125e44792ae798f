// Portable code only.
#include "base/log_file.hpp"

namespace kolbrin::base {

LogFile::LogFile(const std::string& path, std::size_t keep, bool private_file) noexcept {
    const auto size = log_file_system::size_of(path);
    if (size && *size > keep) {
        if (auto tail = log_file_system::read_tail(path, keep)) {
            const std::size_t line_start = tail->find('\n');
            tail->erase(0, line_start == std::string::npos ? tail->size() : line_start + 1);
            log_file_system::replace(path, *tail, private_file);
        }
    }
    handle_ = log_file_system::open_for_append(path, private_file);
}

LogFile::~LogFile() {
    if (handle_ != invalid) log_file_system::close(handle_);
}

void LogFile::append(std::string_view text) noexcept {
    if (handle_ != invalid) log_file_system::write_all(handle_, text);
}

} // namespace kolbrin::base
