// Portable code only.
#include "delta/executable.hpp"

#include "base/failure.hpp"
#include "pe/bytes.hpp"
#include "pe/coding.hpp"
#include "pe/fields.hpp"
#include "pe/image.hpp"
#include "pe/transform.hpp"

namespace kolbrin::delta {
namespace {

[[noreturn]] void damaged(std::string_view name, const std::string& why) {
    throw base::Failure("Beschädigter Datenblock im Delta: " + std::string(name) + " (" + why + ")",
                        base::FailureKind::archive_damaged);
}

} // namespace

std::string rebuild_executable(FrameDecoder& decoder, std::string installed, const ExecutablePatch& patch,
                               std::string_view name) {
    using pe::bytes_of;
    // This is a view into `installed`, not a copy, so nothing may read it once that string is
    // swapped away below.
    const std::string_view old_file(installed);
    std::string why;
    const auto old_image = pe::read_image(bytes_of(old_file), &why);
    if (!old_image) damaged(name, "die installierte Datei: " + why);
    const auto map = pe::decode_map(patch.map, &why);
    if (!map) damaged(name, "Verschiebungen: " + why);
    const auto left = pe::decode_offsets(patch.left, patch.size, &why);
    if (!left) damaged(name, "Liste der Felder: " + why);
    std::string projected =
        pe::project(*old_image, bytes_of(old_file), pe::find_fields(*old_image, bytes_of(old_file)), *map,
                    patch.new_base);
    // Swapping with a temporary gives the buffer back at once, where `clear()` could keep its
    // capacity; it comes before the decoder allocates another `patch.size` bytes.
    std::string().swap(installed);
    std::string transformed =
        decoder.decode_whole(patch.frame, projected, patch.size, patch.transformed_hash, name);
    std::string().swap(projected);
    // The decoder has already checked size and `transformed_hash`, so these are the expected
    // bytes. The fields must be found while the file is still in transformed form, since the
    // restore then overwrites this same buffer.
    const auto new_image = pe::read_image(bytes_of(transformed), &why);
    if (!new_image) damaged(name, "die neue Datei: " + why);
    // In place: the transformed file becomes the new one.
    pe::restore(*new_image, transformed, pe::find_fields(*new_image, bytes_of(transformed)), *left);
    // The frame's own hash covers only the transformed bytes; this one also covers the restore and
    // the list of fields it used.
    if (base::sha256(transformed) != patch.hash) damaged(name, "Prüfsumme");
    return transformed;
}

} // namespace kolbrin::delta
