// The publisher's half of the frames that understand executables (Linux): where each old address
// stands in the new release (the shift map), found by matching the two images' code units, and the
// frame of the new file's transform against the old file's projection, kept only where it rebuilds
// the new file byte for byte and is the smaller. A wrong match only costs bytes: the updater's
// rebuild needs no matching, only the installed file, the map, the list of fields left and the
// frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"
#include "tools/zstd_frame.hpp"

namespace kolbrin::tools {

// The shift map from `old_file` to `new_file`. Code units (the `.pdata` begin addresses, the
// targets of calls and the starts of the executable sections, each unit up to the next start) are
// matched by their bytes with every reference field zeroed, where a fingerprint is unique on both
// sides (or comes as often on both, taken in order); each matched pair votes for its start and for
// the targets of the fields at the same places in both; each old target takes the new one most
// votes name, and the map breaks where the shift changes.
pe::ShiftMap match_images(const pe::Image& old_image, std::string_view old_file,
                          const std::vector<pe::Field>& old_fields, const pe::Image& new_image,
                          std::string_view new_file, const std::vector<pe::Field>& new_fields);

struct ExecutableFrame {
    std::string map;  // coded (pe/coding.hpp)
    std::string left; // coded
    std::uint64_t new_base = 0;
    std::string frame;
    base::Sha256Digest transformed_hash{};
    // What the frame costs in all: its bytes, the map's and the list's.
    std::uint64_t cost() const { return frame.size() + map.size() + left.size(); }
};

// The frame of `new_file` from `old_file` where both are x86-64 images, something moved between
// them (a shift in the map, or another image base) and the frame rebuilds the new file exactly;
// nullopt otherwise.
std::optional<ExecutableFrame> make_executable_frame(std::string_view old_file, std::string_view new_file,
                                                     const FrameOptions& options);

} // namespace kolbrin::tools
