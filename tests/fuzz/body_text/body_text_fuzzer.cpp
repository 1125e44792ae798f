// libFuzzer target: a body turned into text by a Content-Type taken from the input's first line
// (none when the input has no line break) must give well-formed UTF-8, whatever the charset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "net/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string_view> content_type;
    const std::size_t line_end = input.find('\n');
    if (line_end != std::string_view::npos) {
        content_type = input.substr(0, line_end);
        input.remove_prefix(line_end + 1);
    }
    const std::string text = kolbrin::net::body_to_text(input, content_type);
    if (kolbrin::base::well_formed_utf8(text) != text) std::abort();
    return 0;
}
