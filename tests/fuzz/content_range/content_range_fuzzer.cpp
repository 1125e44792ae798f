// libFuzzer target: a 206's Content-Range is outside text. Whatever it holds, a range that parses
// is a range (first <= last < complete length) and reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kolbrin::net;
    const auto range = parse_content_range({reinterpret_cast<const char*>(data), size});
    if (!range) return 0;
    if (range->first > range->last || (range->complete && range->last >= *range->complete)) std::abort();
    const std::string again = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                              "/" + (range->complete ? std::to_string(*range->complete) : std::string("*"));
    if (parse_content_range(again) != range) std::abort();
    return 0;
}
