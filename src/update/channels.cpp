// Portable code only.
#include "update/channels.hpp"

#include <algorithm>

namespace kolbrin::update {

// Tests channel names and maps a channel to its statement's path; channel_statement_path inserts
// the name unchecked, so it should have passed is_channel_name, which bars "/" and ".".
bool is_channel_name(std::string_view text) {
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string channel_statement_path(std::string_view channel) {
    if (channel == stable_channel) return "/kb/release";
    return "/kb/channels/" + std::string(channel) + "/release";
}

} // namespace kolbrin::update
