// Portable code only.
#include "net/charset.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace kolbrin::net {
namespace {

// Turns the body of a response into UTF-8 text by the charset that its content type or the body
// itself names. body_to_text parses the header into a MediaType and chooses the charset: XML types
// outside "text" go by the body alone, others by the header's parameter, then by a default for
// "text". decode does the conversion, and takes each byte as a code point where no charset is
// known or the system cannot convert it.
struct MediaType {
    std::string type;    // lower case
    std::string subtype; // lower case
    std::optional<std::string> charset;
};

MediaType parse_media_type(std::string_view header) {
    MediaType m;
    std::size_t semicolon = header.find(';');
    std::string_view essence = base::trim(header.substr(0, semicolon));
    std::size_t slash = essence.find('/');
    m.type = base::lower_ascii(base::trim(essence.substr(0, slash)));
    if (slash != std::string_view::npos) m.subtype = base::lower_ascii(base::trim(essence.substr(slash + 1)));
    // `semicolon` is an index into `header`, so both move on together, before a `continue` can
    // skip the rest. In "text/html; a=b; charset=utf-8" it is 9, then 4 within " a=b;
    // charset=utf-8", then npos. The first charset found ends the search.
    while (semicolon != std::string_view::npos) {
        std::string_view rest = header.substr(semicolon + 1);
        semicolon = rest.find(';');
        std::string_view parameter = rest.substr(0, semicolon);
        header = rest;
        std::size_t eq = parameter.find('=');
        if (eq == std::string_view::npos) continue;
        if (base::lower_ascii(base::trim(parameter.substr(0, eq))) != "charset") continue;
        std::string_view value = base::trim(parameter.substr(eq + 1));
        // A lone quote is its own first and last character; the size test leaves it as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        m.charset = std::string(value);
        break;
    }
    return m;
}

bool is_xml_media_type(const MediaType& m) {
    if (m.type == "application" &&
        (m.subtype == "xml" || m.subtype == "xml-external-parsed-entity" || m.subtype == "xml-dtd"))
        return true;
    // "text" types with "+xml" are left out here; body_to_text gives them a default of their own.
    return m.type != "text" && m.subtype.ends_with("+xml");
}

// The charset an XML body names: its byte-order mark (then skipped) or its declaration.
std::optional<std::string> xml_charset(std::string_view& body) {
    auto starts = [&](std::string_view p) { return body.substr(0, p.size()) == p; };
    if (starts("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
        return "utf-8";
    }
    if (starts("\xFF\xFE")) {
        body.remove_prefix(2);
        return "utf-16le";
    }
    if (starts("\xFE\xFF")) {
        body.remove_prefix(2);
        return "utf-16be";
    }
    // The declaration counts only at the very start and in single-byte characters, so UTF-16
    // without a mark names no charset here.
    if (!starts("<?xml")) return std::nullopt;
    std::string_view declaration = body.substr(0, body.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = declaration.substr(at + 8);
    while (!rest.empty() &&
           (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' || rest.front() == '\n'))
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = base::trim(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return std::nullopt;
    // Searched from 1, past the opening quote: for "utf-8" in quotes `close` is 6 and the name is
    // the 5 characters between.
    std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(1, close - 1));
}

// The same as decoding ISO-8859-1: the byte E9 becomes U+00E9, written as C3 A9. It cannot fail,
// which makes it the last resort of decode.
std::string bytes_as_code_points(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (unsigned char c : body)
        base::append_utf8(out, c);
    return out;
}

std::string decode_ascii(std::string_view body) {
    std::string out(body);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) > 127) c = '?';
    return out;
}

std::string decode_utf16(std::string_view body, bool big_endian) {
    std::string out;
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
        auto unit_at = [&](std::size_t k) {
            unsigned char a = static_cast<unsigned char>(body[k]),
                          b = static_cast<unsigned char>(body[k + 1]);
            return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
        };
        char32_t u = unit_at(i);
        // A pair needs four bytes from `i`. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600; the extra step of 2 then passes over the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < body.size()) {
            char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Half a pair becomes one U+FFFD, and the unit after it is read on its own.
        base::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    if (body.size() % 2 != 0) base::append_utf8(out, 0xFFFD);
    return out;
}

std::string decode(std::string_view body, const std::optional<std::string>& charset) {
    if (!charset) return bytes_as_code_points(body);
    const std::string name = base::lower_ascii(base::trim(*charset));
    if (name == "us-ascii") return decode_ascii(body);
    if (name == "utf-8" || name == "utf8") return base::well_formed_utf8(body);
    if (name == "utf-16be") return decode_utf16(body, true);
    if (name == "utf-16le") return decode_utf16(body, false);
    if (name == "utf-16") { // big-endian unless a mark says otherwise; the mark stays in the text
        bool little = body.size() >= 2 && body.substr(0, 2) == "\xFF\xFE";
        return decode_utf16(body, !little);
    }
    if (auto converted = convert_with_system(body, name)) return *std::move(converted);
    return bytes_as_code_points(body);
}

} // namespace

std::string body_to_text(std::string_view body, std::optional<std::string_view> content_type) {
    if (!content_type) return decode(body, std::nullopt);
    MediaType m = parse_media_type(*content_type);
    // A charset in the header is ignored for these types. xml_charset takes `body` by reference
    // and cuts the mark off, so it has to run before decode.
    if (is_xml_media_type(m)) {
        auto charset = xml_charset(body);
        return decode(body, charset);
    }
    if (m.charset) return decode(body, m.charset);
    if (m.type == "text") {
        // decode has no branch for "iso-8859-1": the system is asked first, and
        // bytes_as_code_points gives the same mapping if it declines.
        bool xml_text =
            m.subtype == "xml" || m.subtype == "xml-external-parsed-entity" || m.subtype.ends_with("+xml");
        return decode(body, std::string(xml_text ? "us-ascii" : "iso-8859-1"));
    }
    return decode(body, std::nullopt);
}

} // namespace kolbrin::net
