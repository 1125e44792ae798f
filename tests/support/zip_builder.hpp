// Builds ZIP archives for tests with the project's own writer, every field open to being set wrong.
#pragma once

#include <string>
#include <vector>

#include "zip/zip_writer.hpp"

namespace kolbrin::test_support {

using ZipEntry = zip::WriterEntry;

inline std::string deflate_raw(const std::string& data) {
    return zip::deflate_raw(data, 1);
}

inline std::string build_zip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    return zip::write_zip(entries, comment);
}

} // namespace kolbrin::test_support
