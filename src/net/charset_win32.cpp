// Win32 only: other charsets through the system's code page conversion.
#include "net/charset.hpp"

#include <iterator>
#include <windows.h>

namespace kolbrin::net {
namespace {

// Converts a body's bytes to UTF-8 in two steps, through UTF-16, because Windows converts only
// between a code page and wide text. The charset name is first looked up in a fixed table that
// gives the code page number. A name outside the table, or a code page this system lacks, gives
// nullopt before any conversion starts. No state outlives a call.
struct CodePageName {
    const char* name;
    UINT code_page;
};

// The IANA names Windows has code pages for (lower case, as the caller passes them).
constexpr CodePageName code_pages[] = {
    {"iso-8859-1", 28591},  {"latin1", 28591},      {"iso-8859-2", 28592},  {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},  {"iso-8859-5", 28595},  {"iso-8859-6", 28596},  {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},  {"iso-8859-13", 28603}, {"iso-8859-15", 28605},
    {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252}, {"windows-1253", 1253},
    {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256}, {"windows-1257", 1257},
    {"windows-1258", 1258}, {"ibm437", 437},        {"cp437", 437},         {"ibm850", 850},
    {"cp850", 850},         {"ibm852", 852},        {"ibm866", 866},        {"cp866", 866},
    {"koi8-r", 20866},      {"koi8-u", 21866},      {"shift_jis", 932},     {"windows-31j", 932},
    {"euc-jp", 20932},      {"iso-2022-jp", 50220}, {"gb2312", 936},        {"gbk", 936},
    {"gb18030", 54936},     {"big5", 950},          {"euc-kr", 949},        {"ks_c_5601-1987", 949},
    {"macintosh", 10000},   {"tis-620", 874},       {"windows-874", 874},   {"utf-7", 65000},
};

} // namespace

std::optional<std::string> convert_with_system(std::string_view bytes, const std::string& charset) {
    UINT code_page = 0;
    // The comparison is exact, so "ISO-8859-1" in capitals would find nothing. Zero stays behind
    // as the mark for "not in the table".
    for (const auto& entry : code_pages)
        if (charset == entry.name) code_page = entry.code_page;
    if (code_page == 0 || !::IsValidCodePage(code_page)) return std::nullopt;
    // A zero length makes MultiByteToWideChar fail, and the check below would then report an empty
    // body as an unknown charset.
    if (bytes.empty()) return std::string();
    // Called without an output buffer, it only returns the number of UTF-16 units needed; the
    // second call fills a buffer of that size.
    int wide_length =
        ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (wide_length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                          wide_length);
    // The length is passed explicitly, so zero characters inside the text survive and no
    // terminator is counted in the result.
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_length, out.data(), length, nullptr, nullptr);
    return out;
}

} // namespace kolbrin::net
