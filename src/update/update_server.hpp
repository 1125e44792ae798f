// Portable code only: the two resources of the update server.
//   version document:            http://HOST/kb/newest
//   update archive of version V: http://HOST/kb/V/update.zip (V as the document gave it, untrimmed,
//                                and percent-encoded where a path could not hold it as it is)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_buffer.hpp"
#include "net/http_client.hpp"
#include "update/settings.hpp"

namespace kolbrin::update {

// A version document is a number: a body beyond this is no version document.
inline constexpr std::uint64_t max_version_document_size = 64 * 1024;

// The bounds of the whole exchange: the program's are built in, tests narrow them.
struct ExchangeLimits {
    net::HttpLimits http;
    std::uint64_t max_archive_size = max_update_archive_size();
};

std::string server_base_address(std::string_view host);

// The body of the version document as text, nothing trimmed.
std::string fetch_version_document(net::HttpClient& client, std::string_view host);

// Appends the archive of `version_text`, at most `max_size` bytes, to `stream`. On failure the
// stream may hold part of it.
void fetch_update_archive(net::HttpClient& client, std::string_view host, std::string_view version_text,
                          base::ByteBuffer& stream, std::uint64_t max_size);

} // namespace kolbrin::update
