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
#include "net/url.hpp"
#include "update/settings.hpp"

namespace kolbrin::update {

// A version document is a number: a body beyond this is no version document.
inline constexpr std::uint64_t max_version_document_size = 64 * 1024;

// The bounds of the whole exchange: the program's are built in, tests narrow them.
struct ExchangeLimits {
    net::HttpLimits http;
    std::uint64_t max_archive_size = max_update_archive_size();
};

// The server a host setting names (net::parse_authority's grammar). Throws base::Failure (kind
// setting) "Ungültige Serveradresse '<setting>'" for a setting outside it.
net::Authority server_address(std::string_view setting);

// The body of the version document as text, nothing trimmed.
std::string fetch_version_document(net::HttpClient& client, const net::Authority& server, net::TransferSink& sink);

// Appends the archive of `version_text`, at most `max_size` bytes, to `stream`. On failure the
// stream may hold part of it.
void fetch_update_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                          base::ByteBuffer& stream, std::uint64_t max_size, net::TransferSink& sink);

} // namespace kolbrin::update
