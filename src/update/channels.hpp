// Portable code only: release channels. A channel is a name of lower-case letters, digits and "-",
// 1 to 32 characters. The default one, "stable", is what the server has always served (kb/newest,
// kb/release); channel C has its own release statement, kb/channels/C/release, in the same form,
// signed under a subject naming C. Archives, deltas and notes stay where they are (kb/V/...),
// whatever channel names V.
#pragma once

#include <string>
#include <string_view>

namespace kolbrin::update {

inline constexpr std::string_view stable_channel = "stable";

// Whether `text` is a channel's name (stable among them).
bool is_channel_name(std::string_view text);

// The request path of channel's release statement.
std::string channel_statement_path(std::string_view channel);

// What the statement's signature names of the channel: nothing for stable, whose subject is the
// one statements have always been signed under.
inline std::string_view signed_channel(std::string_view channel) {
    return channel == stable_channel ? std::string_view() : channel;
}

} // namespace kolbrin::update
