// Portable code only.
#include "update/update_server.hpp"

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

void fetch_update_archive(net::HttpClient& client, const net::Authority& server, std::string_view version_text,
                          base::ByteBuffer& stream, std::uint64_t max_size, net::TransferSink& sink) {
    // The version text is one segment of the path, encoded so that the request line stays
    // well-formed whatever the document held; digits and points go out as they are.
    client.get({server, "/kb/" + net::percent_encode_segment(version_text) + "/update.zip"}, stream, max_size, sink);
}

} // namespace kolbrin::update
