// Portable code only.
#include "update/update_server.hpp"

namespace kolbrin::update {

std::string server_base_address(std::string_view host) {
    return "http://" + std::string(host) + "/kb/";
}

std::string fetch_version_document(net::HttpClient& client, std::string_view host) {
    return client.get_text(server_base_address(host) + "newest");
}

void fetch_update_archive(net::HttpClient& client, std::string_view host, std::string_view version_text,
                          base::ByteBuffer& stream) {
    client.get(server_base_address(host) + std::string(version_text) + "/update.zip", stream);
}

} // namespace kolbrin::update
