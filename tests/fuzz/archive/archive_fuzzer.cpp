// libFuzzer target: opening and checking an update archive from arbitrary bytes must end in
// acceptance or a Failure, never in a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>

#include "base/failure.hpp"
#include "zip/archive_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kolbrin::zip::check_update_archive({reinterpret_cast<const char*>(data), size});
    } catch (const kolbrin::base::Failure&) {
    }
    return 0;
}
