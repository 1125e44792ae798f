// The publisher's matching of two executables, and their frame.
#include "tools/executable_delta.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>

#include "base/failure.hpp"
#include "delta/executable.hpp"
#include "pe/bytes.hpp"
#include "pe/coding.hpp"

namespace kolbrin::tools {
namespace {

using pe::bytes_of;

// One side: its code units, its file with every reference field zeroed, and its fields by place.
struct Side {
    const pe::Image& image;
    std::string_view file;
    const std::vector<pe::Field>& fields;
    std::vector<std::uint32_t> starts; // unit starts (RVAs), ascending
    std::vector<std::uint32_t> ends;
    std::string zeroed;
    std::vector<std::pair<std::uint32_t, std::size_t>> by_rva; // each field's RVA and index, ascending

    Side(const pe::Image& i, std::string_view f, const std::vector<pe::Field>& fs)
        : image(i), file(f), fields(fs) {
        zeroed.assign(file);
        by_rva.reserve(fields.size());
        for (std::size_t k = 0; k < fields.size(); ++k) {
            std::fill_n(zeroed.begin() + fields[k].offset, pe::field_size(fields[k].kind), '\0');
            by_rva.emplace_back(pe::field_rva(image, fields[k]), k);
        }
        std::sort(by_rva.begin(), by_rva.end());
        for (const pe::Section& s : image.sections)
            if (s.executable()) starts.push_back(s.rva);
        for (const pe::Field& f : fields) {
            const std::uint32_t target = pe::field_target(image, bytes_of(file), f);
            const bool call = f.kind == pe::FieldKind::rel32 && f.offset > 0 &&
                              static_cast<std::uint8_t>(file[f.offset - 1]) == 0xE8;
            if (f.kind == pe::FieldKind::pdata_begin || f.kind == pe::FieldKind::go_entry || call)
                starts.push_back(target);
        }
        std::erase_if(starts, [&](std::uint32_t rva) { return section_of(rva) == nullptr; });
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const pe::Section* s = section_of(starts[k]);
            const std::uint32_t section_end = s->rva + s->file_bytes();
            ends.push_back(k + 1 < starts.size() ? std::min(starts[k + 1], section_end) : section_end);
        }
    }
    const pe::Section* section_of(std::uint32_t rva) const {
        for (const pe::Section& s : image.sections)
            if (s.executable() && rva >= s.rva && rva < s.rva + s.file_bytes()) return &s;
        return nullptr;
    }
    std::string_view unit_bytes(std::size_t k) const {
        const pe::Section* s = section_of(starts[k]);
        return std::string_view(zeroed).substr(s->raw_offset + (starts[k] - s->rva), ends[k] - starts[k]);
    }
    // The fields of unit k, in order of place.
    std::span<const std::pair<std::uint32_t, std::size_t>> unit_fields(std::size_t k) const {
        const auto begin =
            std::lower_bound(by_rva.begin(), by_rva.end(), std::pair{starts[k], std::size_t{0}});
        const auto end = std::lower_bound(begin, by_rva.end(), std::pair{ends[k], std::size_t{0}});
        return {begin, end};
    }
    // The unit that starts at `rva`, or SIZE_MAX.
    std::size_t unit_at(std::uint32_t rva) const {
        const auto it = std::lower_bound(starts.begin(), starts.end(), rva);
        return it != starts.end() && *it == rva ? static_cast<std::size_t>(it - starts.begin()) : SIZE_MAX;
    }
    std::uint32_t target(std::size_t field) const {
        return pe::field_target(image, bytes_of(file), fields[field]);
    }
};

// Votes, each an old target and the new target it is taken for (a list, sorted when the map is
// made: a few bytes a vote, where a map of maps would take a hundred).
using Votes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Old unit `ou` taken as new unit `nu`: a vote for its start, and for the targets of the fields
// that stand at the same places in both (of the same kind). False where the units differ in their
// fields' places.
bool vote_for_units(const Side& o, std::size_t ou, const Side& n, std::size_t nu, Votes& votes) {
    const auto of = o.unit_fields(ou), nf = n.unit_fields(nu);
    if (of.size() != nf.size()) return false;
    for (std::size_t i = 0; i < of.size(); ++i)
        if (of[i].first - o.starts[ou] != nf[i].first - n.starts[nu] ||
            o.fields[of[i].second].kind != n.fields[nf[i].second].kind)
            return false;
    votes.emplace_back(o.starts[ou], n.starts[nu]);
    for (std::size_t i = 0; i < of.size(); ++i)
        votes.emplace_back(o.target(of[i].second), n.target(nf[i].second));
    return true;
}

// The map the votes make: each old target goes where most of its votes say (the lower new target
// on a tie), and the map breaks where the shift changes.
pe::ShiftMap map_of(Votes& votes) {
    std::sort(votes.begin(), votes.end());
    pe::ShiftMap map;
    std::int64_t shift = 0;
    for (std::size_t at = 0; at < votes.size();) {
        const std::uint32_t old_target = votes[at].first;
        std::uint32_t best = votes[at].second, best_count = 0;
        while (at < votes.size() && votes[at].first == old_target) {
            const std::uint32_t target = votes[at].second;
            std::uint32_t count = 0;
            for (; at < votes.size() && votes[at].first == old_target && votes[at].second == target; ++at)
                ++count;
            if (count > best_count) { // ascending: the lower target wins a tie
                best = target;
                best_count = count;
            }
        }
        const std::int64_t s = static_cast<std::int64_t>(best) - old_target;
        if (s != shift) map.breaks.push_back({old_target, s});
        shift = s;
    }
    return map;
}

} // namespace

pe::ShiftMap match_images(const pe::Image& old_image, std::string_view old_file,
                          const std::vector<pe::Field>& old_fields, const pe::Image& new_image,
                          std::string_view new_file, const std::vector<pe::Field>& new_fields) {
    const Side o(old_image, old_file, old_fields), n(new_image, new_file, new_fields);
    // Units by fingerprint; a fingerprint that comes as often on both sides pairs in order.
    std::unordered_map<std::string_view, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>
        by_bytes;
    for (std::size_t k = 0; k < o.starts.size(); ++k)
        by_bytes[o.unit_bytes(k)].first.push_back(k);
    for (std::size_t k = 0; k < n.starts.size(); ++k)
        by_bytes[n.unit_bytes(k)].second.push_back(k);
    Votes votes;
    std::vector<bool> matched(o.starts.size());
    for (const auto& [bytes, units] : by_bytes) {
        if (units.first.size() != units.second.size() || bytes.empty()) continue;
        for (std::size_t i = 0; i < units.first.size(); ++i)
            matched[units.first[i]] = vote_for_units(o, units.first[i], n, units.second[i], votes);
    }
    // Fields by the bytes around them (every field zeroed), where those come once on each side:
    // the references of functions that changed elsewhere, and of data, find their pairs too.
    constexpr std::size_t around = 12;
    const auto context = [&](const Side& side, const pe::Field& f) {
        const std::size_t from = f.offset >= around ? f.offset - around : 0;
        const std::size_t to =
            std::min<std::size_t>(side.zeroed.size(), f.offset + pe::field_size(f.kind) + around);
        return std::string_view(side.zeroed).substr(from, to - from);
    };
    // Each side's contexts by their 64-bit hashes, sorted: a hash that comes once on each side
    // pairs its fields (two contexts of one hash at worst cost a wrong vote, that is bytes).
    const auto hashed = [&](const Side& side) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out(side.fields.size());
        for (std::size_t k = 0; k < side.fields.size(); ++k)
            out[k] = {std::hash<std::string_view>{}(context(side, side.fields[k])),
                      static_cast<std::uint32_t>(k)};
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto old_contexts = hashed(o), new_contexts = hashed(n);
    const auto once = [](const auto& list, std::size_t k) {
        return (k == 0 || list[k - 1].first != list[k].first) &&
               (k + 1 == list.size() || list[k + 1].first != list[k].first);
    };
    for (std::size_t i = 0, j = 0; i < old_contexts.size() && j < new_contexts.size();) {
        if (old_contexts[i].first < new_contexts[j].first) {
            ++i;
        } else if (new_contexts[j].first < old_contexts[i].first) {
            ++j;
        } else {
            const std::uint32_t of = old_contexts[i].second, nf = new_contexts[j].second;
            if (once(old_contexts, i) && once(new_contexts, j) && old_fields[of].kind == new_fields[nf].kind)
                votes.emplace_back(o.target(of), n.target(nf));
            const std::uint64_t h = old_contexts[i].first;
            while (i < old_contexts.size() && old_contexts[i].first == h)
                ++i;
            while (j < new_contexts.size() && new_contexts[j].first == h)
                ++j;
        }
    }
    // Further rounds: a unit not matched by its bytes, found by the map where a unit starts with
    // its fields at the same places (a function changed only in its other bytes), votes as well.
    pe::ShiftMap map = map_of(votes);
    for (int round = 0; round < 3; ++round) {
        bool more = false;
        for (std::size_t k = 0; k < o.starts.size(); ++k) {
            if (matched[k]) continue;
            const std::size_t nu = n.unit_at(map.moved(o.starts[k]));
            if (nu != SIZE_MAX && o.ends[k] - o.starts[k] == n.ends[nu] - n.starts[nu])
                more = (matched[k] = vote_for_units(o, k, n, nu, votes)) || more;
        }
        if (!more) break;
        map = map_of(votes);
    }
    return map;
}

std::optional<ExecutableFrame> make_executable_frame(std::string_view old_file, std::string_view new_file,
                                                     const FrameOptions& options) {
    const auto old_image = pe::read_image(bytes_of(old_file));
    const auto new_image = pe::read_image(bytes_of(new_file));
    if (!old_image || !new_image) return std::nullopt;
    const std::vector<pe::Field> old_fields = pe::find_fields(*old_image, bytes_of(old_file));
    const std::vector<pe::Field> new_fields = pe::find_fields(*new_image, bytes_of(new_file));
    const pe::ShiftMap map = match_images(*old_image, old_file, old_fields, *new_image, new_file, new_fields);
    // Where nothing moved, the plain patch finds every reference as it was: the frame, costly to
    // make, could gain next to nothing.
    const bool moved =
        std::any_of(map.breaks.begin(), map.breaks.end(), [](const auto& b) { return b.shift != 0; });
    if (!moved && new_image->image_base == old_image->image_base) return std::nullopt;
    const std::string projected =
        pe::project(*old_image, bytes_of(old_file), old_fields, map, new_image->image_base);
    const pe::Transformed t = pe::transform(*new_image, bytes_of(new_file), new_fields);
    ExecutableFrame out;
    out.map = pe::encode_map(map);
    out.left = pe::encode_offsets(t.left);
    out.new_base = new_image->image_base;
    out.frame = make_frame(projected, t.bytes, options);
    out.transformed_hash = base::sha256(t.bytes);
    // The updater's own rebuild, which must give the new file byte for byte.
    try {
        delta::FrameDecoder decoder;
        const delta::ExecutablePatch patch{out.map,
                                           out.left,
                                           out.new_base,
                                           out.frame,
                                           new_file.size(),
                                           out.transformed_hash,
                                           base::sha256(new_file)};
        if (delta::rebuild_executable(decoder, std::string(old_file), patch, "") != new_file)
            return std::nullopt;
    } catch (const base::Failure&) {
        return std::nullopt;
    }
    return out;
}

} // namespace kolbrin::tools
