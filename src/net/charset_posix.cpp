// POSIX only: other charsets through iconv.
#include "base/utf8.hpp"
#include "net/charset.hpp"

#include <cerrno>
#include <iconv.h>

namespace kolbrin::net {

std::optional<std::string> convert_with_system(std::string_view bytes, const std::string& charset) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        std::size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An invalid or cut-off sequence: one replacement character, then on with the next byte.
            base::append_utf8(out, 0xFFFD);
            ++in;
            --in_left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    ::iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    ::iconv_close(cd);
    // Some converters pass malformed sequences through (glibc's UTF-8 takes code points beyond
    // U+10FFFF): the text leaves here well-formed whatever the converter did.
    return base::well_formed_utf8(out);
}

} // namespace kolbrin::net
