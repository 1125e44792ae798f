// Portable code only: the two resources of the update server.
//   version document:            http://HOST/kb/newest
//   release statement:           http://HOST/kb/release (release_statement.hpp); a server without
//                                one answers 404
//   update archive of version V: http://HOST/kb/V/update.zip (V as the document gave it, untrimmed,
//                                and percent-encoded where a path could not hold it as it is)
//   delta from I to V:           http://HOST/kb/V/from/I.zip (I the installed version text, encoded
//                                alike); a server without one answers 404, and the full archive
//                                serves instead
//   the same delta, understanding http://HOST/kb/V/from/I.pe.zip; a server without one answers 404,
//   executables:                 and the delta above serves instead
//   notes document of version V: http://HOST/kb/V/notes (release_notes.hpp); a server without one
//                                answers 404
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_buffer.hpp"
#include "base/failure.hpp"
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

// The server a host setting names (net::parse_server_setting's grammar). Throws base::Failure
// (kind setting) "Ungültige Serveradresse '<setting>'" for a setting outside it, and, where
// `https_only` (a build whose own server is an https one), for one that is not https: a setting
// of the environment cannot take a build's updates off TLS.
net::Authority server_address(std::string_view setting, bool https_only = false);

// The body of the version document as text, nothing trimmed.
std::string fetch_version_document(net::HttpClient& client, const net::Authority& server,
                                   net::TransferSink& sink);

// The release statement of `channel` (channels.hpp), its bytes exactly as the server sent them
// (its signature covers them), at most max_release_statement_size; nullopt where the server has
// none (a 404). Any other failure throws as the version document's does.
std::optional<std::string> fetch_release_statement(net::HttpClient& client, const net::Authority& server,
                                                   net::TransferSink& sink,
                                                   std::string_view channel = "stable");

// V's notes document exactly as the server sent it, at most max_notes_document_size bytes; nullopt
// where the server has none (a 404). Any other failure throws.
std::optional<std::string> fetch_release_notes(net::HttpClient& client, const net::Authority& server,
                                               std::string_view version_text, net::TransferSink& sink);

// An archive's download breaks off at most this many times and goes on where it broke.
inline constexpr int max_resumptions = 5;
inline constexpr std::chrono::milliseconds resumption_pause{1000};

// What the download of an archive reports beyond a request's own: each resumption, and the pause
// before it. The defaults do nothing, and sleep.
class ArchiveSink : public net::TransferSink {
public:
    // The transfer broke off after `have` bytes of the archive, for `cause`; it goes on after a
    // pause.
    virtual void resuming(std::uint64_t have, const base::Failure& cause);
    // Waits before a resumption; what it throws (a Cancel) ends the download.
    virtual void pause(std::chrono::milliseconds duration);
};

// Appends the archive of `version_text`, at most `max_size` bytes, to `stream`. A transfer that
// breaks off (the connection closed or reset before the announced length, or the read time-out;
// not the speed floor) goes on where it broke, with a Range request tied to the first response's
// strong ETag (else its Last-Modified) by If-Range: a 206 that continues exactly there with the
// same length carries on, a 200 starts over, anything else fails. At most max_resumptions times,
// each after resumption_pause, and only while each attempt added bytes. Every bound of the
// exchange holds per attempt, `max_size` over the whole. On failure the stream may hold part of
// the archive. (The signature check afterwards covers every byte, so a body pieced together from
// two versions is refused.)
void fetch_update_archive(net::HttpClient& client, const net::Authority& server,
                          std::string_view version_text, base::ByteBuffer& stream, std::uint64_t max_size,
                          ArchiveSink& sink);
// The same for the delta from `from_version_text` to `version_text`, in `format`
// (delta/manifest.hpp): 1 is kb/V/from/I.zip, 2 kb/V/from/I.pe.zip.
void fetch_delta_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                         std::string_view from_version_text, base::ByteBuffer& stream, std::uint64_t max_size,
                         ArchiveSink& sink, unsigned format = 1);
// The same for any archive's URL.
void fetch_archive(net::HttpClient& client, const net::Url& url, base::ByteBuffer& stream,
                   std::uint64_t max_size, ArchiveSink& sink);

} // namespace kolbrin::update
