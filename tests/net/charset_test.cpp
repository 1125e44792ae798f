/*
 * Checks that body_to_text turns the bytes of a response body into UTF-8, with the charset taken
 * from the Content-Type, a byte-order mark or an XML declaration. A table pairs bodies with the
 * exact text expected; a second test feeds in bytes that a converter may let through and asks for
 * well-formed text all the same.
 */
#include "net/charset.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace kolbrin::net {
namespace {

TEST(BodyToText, ChoosesTheCharsetByMediaType) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string_view> content_type;
        std::string expected; // UTF-8
    };
    // For text/plain a missing or unknown charset falls back to one code per byte, so \xE4 becomes
    // U+00E4, the bytes C3 A4. us-ascii turns a byte above 7F into "?", UTF-8 a bad one into
    // U+FFFD. The UTF-16LE row gives the length 6 because its literal holds NULs.
    const Case cases[] = {
        {"no content type: bytes as codes", "1.5\xE4", std::nullopt, "1.5\xC3\xA4"},
        {"octet-stream: bytes as codes", "\xFC", "application/octet-stream", "\xC3\xBC"},
        {"text defaults to ISO-8859-1", "\xE4", "text/plain", "\xC3\xA4"},
        {"text/xml defaults to us-ascii", "a\xE4", "text/xml", "a?"},
        {"text/foo+xml defaults to us-ascii", "a\xE4", "text/foo+xml", "a?"},
        {"charset parameter", "\xC3\xA4", "text/plain; charset=UTF-8", "\xC3\xA4"},
        {"quoted charset", "\xC3\xA4", "text/html; charset=\"utf-8\"", "\xC3\xA4"},
        {"us-ascii", "1.5\xFF", "text/plain; charset=us-ascii", "1.5?"},
        {"bad UTF-8 byte",
         "a\xFF"
         "b",
         "text/plain; charset=utf-8",
         "a\xEF\xBF\xBD"
         "b"},
        {"byte-order mark kept",
         "\xEF\xBB\xBF"
         "1.5",
         "text/plain; charset=utf-8",
         "\xEF\xBB\xBF"
         "1.5"},
        {"system converter", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
        {"unknown charset", "\xE4", "text/plain; charset=x-no-such-set", "\xC3\xA4"},
        {"UTF-16LE",
         std::string("1\0.\0"
                     "5\0",
                     6),
         "text/plain; charset=utf-16le", "1.5"},
        {"XML: mark decides and is skipped", "\xEF\xBB\xBF<a>\xC3\xA4</a>",
         "application/xml; charset=us-ascii", "<a>\xC3\xA4</a>"},
        {"XML: declaration decides", "<?xml version=\"1.0\" encoding='ISO-8859-1'?>\xE4",
         "application/atom+xml; charset=utf-8", "<?xml version=\"1.0\" encoding='ISO-8859-1'?>\xC3\xA4"},
        {"XML without a charset", "\xE4", "application/xml", "\xC3\xA4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body_to_text(c.body, c.content_type), c.expected) << c.name;
}

TEST(BodyToText, AlwaysGivesWellFormedText) {
    // glibc takes this name for UTF-8 and passes sequences beyond U+10FFFF through; elsewhere the
    // name is unknown. Either way the text is well-formed.
    const std::string text =
        body_to_text("a\xF6\x8C\x8C\x8C\xED\xA0\x80", "text/plain; charset=ISO-10646/UTF8/");
    // Equality means that well_formed_utf8 finds nothing to change. The body held a four-byte
    // sequence past U+10FFFF and an encoded surrogate, ED A0 80.
    EXPECT_EQ(base::well_formed_utf8(text), text);
    EXPECT_EQ(text.substr(0, 1), "a");
}

} // namespace
} // namespace kolbrin::net
