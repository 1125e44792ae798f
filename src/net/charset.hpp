// Portable code only: turning a response body into text (UTF-8) by its media type and charset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kolbrin::net {

// The whole body as text. `content_type` is the response's Content-Type header, if it had one.
// XML media types take their charset from the body (byte-order mark, which is skipped, or
// the XML declaration); everything else from the charset parameter, "text" defaulting to
// ISO-8859-1. A body without a known charset maps each byte to the character of that code.
std::string body_to_text(std::string_view body, std::optional<std::string_view> content_type);

// Converts bytes in `charset` through the platform's converter; nullopt when it does not know
// the name. Invalid sequences become U+FFFD.
std::optional<std::string> convert_with_system(std::string_view bytes, const std::string& charset);

} // namespace kolbrin::net
