// Portable code only.
#include "pe/coding.hpp"

namespace kolbrin::pe {
namespace {

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads canonical varints from a text, noting the first fault.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    std::optional<std::uint64_t> next() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ == text_.size()) return fail("abgeschnitten");
            const auto byte = static_cast<std::uint8_t>(text_[at_++]);
            if (shift == 63 && byte > 1) return fail("Zahl zu groß");
            v |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) {
                if (byte == 0 && shift != 0) return fail("Zahl nicht kanonisch");
                return v;
            }
        }
        return fail("Zahl zu lang");
    }
    bool done() const { return at_ == text_.size(); }
    std::nullopt_t fail(const char* why) {
        if (why_.empty()) why_ = why;
        return std::nullopt;
    }
    const std::string& why() const { return why_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::string why_;
};

template <typename T> std::optional<T> refused(Reader& r, std::string* why, const char* reason = nullptr) {
    if (reason != nullptr) r.fail(reason);
    if (why != nullptr) *why = r.why();
    return std::nullopt;
}

} // namespace

std::string encode_map(const ShiftMap& map) {
    std::string out;
    put_varint(out, map.breaks.size());
    std::uint32_t from = 0;
    std::int64_t shift = 0;
    for (const ShiftMap::Break& b : map.breaks) {
        put_varint(out, b.from - from);
        put_varint(out, zigzag(b.shift - shift));
        from = b.from;
        shift = b.shift;
    }
    return out;
}

std::optional<ShiftMap> decode_map(std::string_view text, std::string* why) {
    Reader r(text);
    const auto count = r.next();
    if (!count) return refused<ShiftMap>(r, why);
    if (*count > max_map_breaks) return refused<ShiftMap>(r, why, "zu viele Sprungstellen");
    ShiftMap map;
    std::uint64_t from = 0;
    std::int64_t shift = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto distance = r.next();
        const auto change = distance ? r.next() : std::nullopt;
        if (!change) return refused<ShiftMap>(r, why);
        if (i > 0 && *distance == 0) return refused<ShiftMap>(r, why, "Sprungstellen nicht aufsteigend");
        const std::int64_t step = unzigzag(*change);
        if (*distance > UINT32_MAX || (from += *distance) > UINT32_MAX || step > (std::int64_t{1} << 33) ||
            step < -(std::int64_t{1} << 33))
            return refused<ShiftMap>(r, why, "außerhalb des Abbilds");
        shift += step;
        if (shift > std::int64_t{UINT32_MAX} || shift < -std::int64_t{UINT32_MAX})
            return refused<ShiftMap>(r, why, "außerhalb des Abbilds");
        map.breaks.push_back({static_cast<std::uint32_t>(from), shift});
    }
    if (!r.done()) return refused<ShiftMap>(r, why, "Daten nach dem Ende");
    return map;
}

std::string encode_offsets(const std::vector<std::uint32_t>& offsets) {
    std::string out;
    put_varint(out, offsets.size());
    std::uint32_t previous = 0;
    for (const std::uint32_t o : offsets) {
        put_varint(out, o - previous);
        previous = o;
    }
    return out;
}

std::optional<std::vector<std::uint32_t>> decode_offsets(std::string_view text, std::uint64_t limit,
                                                         std::string* why) {
    using List = std::vector<std::uint32_t>;
    Reader r(text);
    const auto count = r.next();
    if (!count) return refused<List>(r, why);
    if (*count > max_listed_offsets) return refused<List>(r, why, "zu viele Stellen");
    List offsets;
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto distance = r.next();
        if (!distance) return refused<List>(r, why);
        if (i > 0 && *distance == 0) return refused<List>(r, why, "Stellen nicht aufsteigend");
        if (*distance >= limit || (at += *distance) >= limit)
            return refused<List>(r, why, "Stelle außerhalb der Datei");
        offsets.push_back(static_cast<std::uint32_t>(at));
    }
    if (!r.done()) return refused<List>(r, why, "Daten nach dem Ende");
    return offsets;
}

} // namespace kolbrin::pe
