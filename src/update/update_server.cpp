// Portable code only.
#include "update/update_server.hpp"

#include <optional>
#include <thread>

#include "base/failure.hpp"

namespace kolbrin::update {

net::Authority server_address(std::string_view setting) {
    auto server = net::parse_authority(setting);
    if (!server)
        throw base::Failure("Ungültige Serveradresse '" + std::string(setting) + "'", base::FailureKind::setting);
    return *std::move(server);
}

std::string fetch_version_document(net::HttpClient& client, const net::Authority& server, net::TransferSink& sink) {
    return client.get_text({server, "/kb/newest"}, max_version_document_size, sink);
}

void ArchiveSink::resuming(std::uint64_t, const base::Failure&) {}

void ArchiveSink::pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

namespace {

// One attempt's view for the caller's sink: progress counted over the whole archive, and the head
// of every response held against what the first one said.
class Attempt : public net::TransferSink {
public:
    Attempt(ArchiveSink& outer, base::ByteBuffer& stream, std::size_t start, std::uint64_t max_size)
        : outer_(outer), stream_(stream), start_(start), max_size_(max_size) {}

    // The first response's: the archive's length and what ties a later part to it.
    std::optional<std::uint64_t> total;
    std::string validator; // a strong ETag, else Last-Modified; empty: none

    // Before each resumption: the part asked for.
    void ask_from(std::uint64_t have) {
        asked_from_ = have;
        offset_ = have;
    }
    // Where this attempt's bytes begin in the stream.
    std::size_t attempt_start = 0;

    void progress(const net::Transfer& t) override {
        net::Transfer whole = t;
        whole.received += offset_;
        if (total) whole.expected = total;
        outer_.progress(whole);
    }
    void exchanged(const net::ExchangeReport& report) override { outer_.exchanged(report); }
    std::uint64_t head(const net::ResponseHead& head, std::uint64_t max_body) override {
        if (!asked_from_) { // the first response
            total = net::ResponseReader::announced_length(head);
            if (const std::string* etag = net::find_header(head.headers, "ETag"); etag && !etag->starts_with("W/"))
                validator = *etag;
            else if (const std::string* modified = net::find_header(head.headers, "Last-Modified"))
                validator = *modified;
            return max_body;
        }
        if (head.code == 200) { // the whole again: it starts over, within the whole bound
            stream_.truncate(start_);
            attempt_start = start_;
            offset_ = 0;
            return max_size_;
        }
        // The rest, exactly: from where it broke off to the end of the same length.
        const std::string* value = net::find_header(head.headers, "Content-Range");
        const auto range = value ? net::parse_content_range(*value) : std::nullopt;
        if (head.code != 206 || !range || range->first != *asked_from_ || range->complete != total ||
            range->last + 1 != total || net::ResponseReader::announced_length(head) != *total - *asked_from_)
            throw base::Failure("Die Fortsetzung des Downloads passt nicht zum Begonnenen: " + head.status_line +
                                    (value ? ", Content-Range: " + *value : std::string()),
                                base::FailureKind::http_status);
        return max_body;
    }

private:
    ArchiveSink& outer_;
    base::ByteBuffer& stream_;
    std::size_t start_;
    std::uint64_t max_size_;
    std::optional<std::uint64_t> asked_from_;
    std::uint64_t offset_ = 0;
};

} // namespace

void fetch_update_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                          base::ByteBuffer& stream, std::uint64_t max_size, ArchiveSink& sink) {
    // The version text is one segment of the path, encoded so that the request line stays
    // well-formed whatever the document held; digits and points go out as they are.
    fetch_archive(client, {server, "/kb/" + net::percent_encode_segment(version_text) + "/update.zip"}, stream,
                  max_size, sink);
}

void fetch_delta_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                         std::string_view from_version_text, base::ByteBuffer& stream, std::uint64_t max_size,
                         ArchiveSink& sink) {
    fetch_archive(client,
                  {server, "/kb/" + net::percent_encode_segment(version_text) + "/from/" +
                               net::percent_encode_segment(from_version_text) + ".zip"},
                  stream, max_size, sink);
}

void fetch_archive(net::HttpClient& client, const net::Url& url, base::ByteBuffer& stream, std::uint64_t max_size,
                   ArchiveSink& sink) {
    const std::size_t start = stream.size();
    Attempt attempt(sink, stream, start, max_size);
    net::Headers extra;
    for (int resumptions = 0;; ++resumptions) {
        attempt.attempt_start = stream.size();
        try {
            client.get(url, stream, max_size - (stream.size() - start), attempt, extra);
            return;
        } catch (const base::Failure& f) {
            const std::uint64_t have = stream.size() - start;
            const bool broke_off =
                f.kind() == base::FailureKind::connection_lost || f.kind() == base::FailureKind::read_timeout;
            if (!broke_off || !attempt.total || have >= *attempt.total || stream.size() <= attempt.attempt_start ||
                resumptions == max_resumptions)
                throw;
            sink.resuming(have, f);
            sink.pause(resumption_pause);
            attempt.ask_from(have);
            extra = {{"Range", "bytes=" + std::to_string(have) + "-"}};
            if (!attempt.validator.empty()) extra.emplace_back("If-Range", attempt.validator);
        }
    }
}

} // namespace kolbrin::update
