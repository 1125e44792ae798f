// Portable code only.
#include "update/update_server.hpp"

#include <thread>

#include "base/failure.hpp"
#include "net/net_failure.hpp"
#include "update/channels.hpp"
#include "update/release_notes.hpp"
#include "update/release_statement.hpp"

namespace kolbrin::update {

// Turns the server setting into an address and fetches the updater's documents and archives from
// paths under it. The small texts are fetched in one request each, and a missing statement or
// notes document is an answer rather than a failure. Full and delta archives both go through
// fetch_archive, which appends to the caller's stream and resumes a transfer that broke off,
// telling the ArchiveSink before each new attempt.
net::Authority server_address(std::string_view setting, bool https_only) {
    auto server = net::parse_server_setting(setting);
    // An unreadable setting and a plain http server where https is demanded end in the same
    // failure.
    if (!server || (https_only && !server->is_https()))
        throw base::Failure("Ungültige Serveradresse '" + std::string(setting) + "'",
                            base::FailureKind::setting);
    return *std::move(server);
}

std::string fetch_version_document(net::HttpClient& client, const net::Authority& server,
                                   net::TransferSink& sink) {
    // Unlike the optional texts below, this document has to exist: no status failure is caught
    // here.
    return client.get_text({server, "/kb/newest"}, max_version_document_size, sink);
}

namespace {

// A small signed text, or nullopt where the server answers 404.
std::optional<std::string> fetch_optional_text(net::HttpClient& client, const net::Url& url,
                                               std::uint64_t max_size, net::TransferSink& sink) {
    base::ByteBuffer body;
    try {
        client.get(url, body, max_size, sink);
    } catch (const net::HttpStatusFailure& f) {
        // Only 404 means there is no such text. Other statuses are passed on, so that a server in
        // trouble is not mistaken for one without a statement or notes.
        if (f.code() == 404) return std::nullopt;
        throw;
    }
    return std::string(body.data(), body.size());
}

} // namespace

std::optional<std::string> fetch_release_statement(net::HttpClient& client, const net::Authority& server,
                                                   net::TransferSink& sink, std::string_view channel) {
    return fetch_optional_text(client, {server, channel_statement_path(channel)}, max_release_statement_size,
                               sink);
}

std::optional<std::string> fetch_release_notes(net::HttpClient& client, const net::Authority& server,
                                               std::string_view version_text, net::TransferSink& sink) {
    // The version is encoded as one segment, so a "/" in it cannot lead to another path.
    return fetch_optional_text(client,
                               {server, "/kb/" + net::percent_encode_segment(version_text) + "/notes"},
                               max_notes_document_size, sink);
}

void ArchiveSink::resuming(std::uint64_t, const base::Failure&) {}

void ArchiveSink::pause(std::chrono::milliseconds duration) {
    // Blocks the calling thread for the whole pause.
    std::this_thread::sleep_for(duration);
}

void fetch_update_archive(net::HttpClient& client, const net::Authority& server,
                          std::string_view version_text, base::ByteBuffer& stream, std::uint64_t max_size,
                          ArchiveSink& sink) {
    // The version text is one segment of the path, encoded so that the request line stays
    // well-formed whatever the document held; digits and points go out as they are.
    fetch_archive(client, {server, "/kb/" + net::percent_encode_segment(version_text) + "/update.zip"},
                  stream, max_size, sink);
}

void fetch_delta_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                         std::string_view from_version_text, base::ByteBuffer& stream, std::uint64_t max_size,
                         ArchiveSink& sink, unsigned format) {
    // Format 2 differs only in the file's ending; every other value asks for ".zip".
    fetch_archive(client,
                  {server, "/kb/" + net::percent_encode_segment(version_text) + "/from/" +
                               net::percent_encode_segment(from_version_text) +
                               (format == 2 ? ".pe.zip" : ".zip")},
                  stream, max_size, sink);
}

// The request keeps what a resumption needs (net::Resume); here is only how often, and when.
void fetch_archive(net::HttpClient& client, const net::Url& url, base::ByteBuffer& stream,
                   std::uint64_t max_size, ArchiveSink& sink) {
    // The stream may already hold bytes of the caller's, so progress is counted from here and not
    // from 0.
    const std::size_t start = stream.size();
    // Lives across all attempts: the client gets it with each request, and the total it holds
    // decides below whether resuming is possible.
    net::Resume resume;
    for (int resumptions = 0;; ++resumptions) {
        // Remembered because `resume.from` may differ after the request, which is how a body sent
        // from the start is told from a continued one.
        const std::uint64_t asked_from = resume.from;
        try {
            client.get(url, stream, max_size, sink, &resume);
            return;
        } catch (const base::Failure& f) {
            const std::uint64_t have = stream.size() - start;
            // A whole body again (a 200) started from nothing: whatever it brought was added.
            const bool added = resume.from != asked_from ? have > 0 : have > asked_from;
            const bool broke_off =
                f.kind() == base::FailureKind::connection_lost || f.kind() == base::FailureKind::read_timeout;
            // Gives up, passing on the original failure, unless the connection broke or timed out,
            // the total is known, bytes are still missing and this attempt brought some. The last
            // condition allows max_resumptions resumptions, so one request more than that in all.
            if (!broke_off || !resume.total || have >= *resume.total || !added ||
                resumptions == max_resumptions)
                throw;
            // The sink hears of the break before the pause begins. An exception from either call
            // leaves the loop, and no further request is made.
            sink.resuming(have, f);
            sink.pause(resumption_pause);
            // Counted from `start`, as the server knows only the archive's own bytes: with 100
            // bytes in the stream beforehand and 900 now, the next request asks from 800.
            resume.from = have;
        }
    }
}

} // namespace kolbrin::update
