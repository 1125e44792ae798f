// Portable code only: the compact forms that a delta of an executable carries beside its frame, and
// their strict reading (every value canonical, in range and in order, nothing after the last):
//   shift map:   N, then N times: the distance of the break from the one before (from 0 for the
//                first; at least 1 after it), the change of the shift from the one before (from 0),
//                zigzag-coded
//   offset list: N, then N times: the distance of the offset from the one before (from 0 for the
//                first; at least 1 after it)
// Each number an unsigned LEB128 varint of at most 10 bytes, without superfluous high zero bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pe/transform.hpp"

namespace kolbrin::pe {

// Beyond any real image: an image of 4 GiB with a break every 4 KiB.
inline constexpr std::size_t max_map_breaks = 1u << 20;
inline constexpr std::size_t max_listed_offsets = 1u << 22;

std::string encode_map(const ShiftMap& map);
// Nullopt, with why in `why`, for anything but a whole canonical map (breaks ascending, shifts
// that keep every RVA within 32 bits' reach).
std::optional<ShiftMap> decode_map(std::string_view text, std::string* why = nullptr);

std::string encode_offsets(const std::vector<std::uint32_t>& offsets);
// Nullopt for anything but a whole canonical list of ascending offsets below `limit`.
std::optional<std::vector<std::uint32_t>> decode_offsets(std::string_view text, std::uint64_t limit,
                                                         std::string* why = nullptr);

} // namespace kolbrin::pe
