// Portable code only.
#include "update/update_server.hpp"

namespace kolbrin::update {

std::string server_base_address(std::string_view host) {
    return "http://" + std::string(host) + "/kb/";
}

std::string fetch_version_document(net::HttpClient& client, std::string_view host) {
    return client.get_text(server_base_address(host) + "newest", max_version_document_size);
}

void fetch_update_archive(net::HttpClient& client, std::string_view host, std::string_view version_text,
                          base::ByteBuffer& stream, std::uint64_t max_size) {
    // The version text is one segment of the path, encoded so that the request line stays
    // well-formed whatever the document held; digits and points go out as they are.
    client.get(server_base_address(host) + net::percent_encode_segment(version_text) + "/update.zip", stream,
               max_size);
}

} // namespace kolbrin::update
