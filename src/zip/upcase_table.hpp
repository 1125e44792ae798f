// Portable code only: the table behind upper_case_unit (upcase_table.cpp, generated).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kolbrin::zip {

// Code points first..last, every `step`-th, map to themselves plus `delta`.
struct UpcaseRun {
    std::uint16_t first;
    std::uint16_t last;
    std::uint8_t step;
    std::int32_t delta;
};
extern const UpcaseRun upcase_runs[]; // sorted by `first`
extern const std::size_t upcase_run_count;

} // namespace kolbrin::zip
