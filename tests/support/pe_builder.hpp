// A PE32+ image for x86-64 made in the test: sections of given bytes, each at a known RVA, and the
// data directories a delta looks at, pointing into them.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "support/random_bytes.hpp"

namespace kolbrin::test_support {

struct PeSection {
    std::string name;
    std::string data;
    bool executable = false;
};

// Where a directory's table lies: a section and an offset in it, and its size.
struct PeDirectory {
    int section = -1; // none
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct PeLayout {
    static constexpr std::uint32_t header_size = 0x400;
    std::uint64_t image_base = 0x140000000;
    std::uint16_t machine = 0x8664;
    std::uint16_t magic = 0x20B;
    std::vector<PeSection> sections;
    PeDirectory exports, exceptions, relocations;

    // Section i's RVA: 2 MiB apart, so that a test knows each before it writes the bytes.
    static std::uint32_t rva(int section) { return 0x1000 + static_cast<std::uint32_t>(section) * 0x200000; }
};

inline void put16(std::string& s, std::size_t at, std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

// The file: headers, then each section's bytes at the next multiple of 0x200.
inline std::string build_pe(const PeLayout& layout) {
    std::string file(PeLayout::header_size, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put32(file, 0x3C, 0x40);
    std::memcpy(&file[0x40], "PE\0\0", 4);
    const std::size_t coff = 0x44, optional = coff + 20, table = optional + 240;
    put16(file, coff, layout.machine);
    put16(file, coff + 2, static_cast<std::uint16_t>(layout.sections.size()));
    put16(file, coff + 16, 240);
    put16(file, optional, layout.magic);
    put64(file, optional + 24, layout.image_base);
    put32(file, optional + 32, 0x1000);
    put32(file, optional + 36, 0x200);
    put32(file, optional + 56, PeLayout::rva(static_cast<int>(layout.sections.size())));
    put32(file, optional + 60, PeLayout::header_size);
    put32(file, optional + 108, 16);
    const auto directory = [&](int index, const PeDirectory& d) {
        if (d.section < 0) return;
        put32(file, optional + 112 + index * 8, PeLayout::rva(d.section) + d.offset);
        put32(file, optional + 112 + index * 8 + 4, d.size);
    };
    directory(0, layout.exports);
    directory(3, layout.exceptions);
    directory(5, layout.relocations);
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        const PeSection& s = layout.sections[i];
        const std::size_t at = table + i * 40;
        std::memcpy(&file[at], s.name.data(), std::min<std::size_t>(8, s.name.size()));
        const std::uint32_t raw = static_cast<std::uint32_t>((s.data.size() + 0x1FF) & ~std::size_t{0x1FF});
        put32(file, at + 8, static_cast<std::uint32_t>(s.data.size()));
        put32(file, at + 12, PeLayout::rva(static_cast<int>(i)));
        put32(file, at + 16, raw);
        put32(file, at + 20, static_cast<std::uint32_t>(file.size()));
        put32(file, at + 36, s.executable ? 0x60000020u : 0x40000040u);
        std::string bytes = s.data;
        bytes.resize(raw, '\0');
        file += bytes;
    }
    return file;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where section `index` of `layout` lies in build_pe's file.
inline std::uint32_t raw_offset(const PeLayout& layout, int index) {
    std::uint32_t at = PeLayout::header_size;
    for (int i = 0; i < index; ++i)
        at += static_cast<std::uint32_t>((layout.sections[i].data.size() + 0x1FF) & ~std::size_t{0x1FF});
    return at;
}

// A pseudo-random code section of 1 MiB with `.pdata` entries in it: much of what a decoder can
// meet.
inline PeLayout random_image(std::uint32_t seed) {
    PeLayout layout;
    std::string code = random_bytes(1 << 20, seed);
    std::string pdata;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const std::uint32_t begin = PeLayout::rva(0) + (i * 523u + seed) % (1u << 20);
        pdata += le32(begin) + le32(begin + 40) + le32(PeLayout::rva(1));
    }
    layout.sections = {{".text", code, true}, {".pdata", pdata, false}};
    layout.exceptions = {1, 0, static_cast<std::uint32_t>(pdata.size())};
    return layout;
}

// An image of four sections, each at its PeLayout::rva: code, data, `.pdata` and relocations.
inline std::string code_image(const std::string& code, const std::string& data, const std::string& pdata,
                              const std::string& relocations, std::uint64_t base = 0x140000000) {
    PeLayout layout;
    layout.image_base = base;
    layout.sections = {{".text", code, true},
                       {".rdata", data, false},
                       {".pdata", pdata, false},
                       {".reloc", relocations, false}};
    layout.exceptions = {2, 0, static_cast<std::uint32_t>(pdata.size())};
    layout.relocations = {3, 0, static_cast<std::uint32_t>(relocations.size())};
    return build_pe(layout);
}

// Two functions, A at 0x100 and B at 0x200 of .text, each a `.pdata` unit of 0x80 bytes, `gap`
// bytes of padding before B: A calls B, jumps within itself and calls a place in the headers
// (0x3B) that, taken as a displacement from its call, lands within A; B reads data by RIP; .rdata
// holds a pointer to B (relocated).
inline std::string two_function_image(std::uint32_t gap, std::uint64_t base = 0x140000000) {
    const std::uint32_t text = PeLayout::rva(0), rdata = PeLayout::rva(1);
    const std::uint32_t a = text + 0x100, b = text + 0x200 + gap;
    std::string code(0x300 + gap, '\xCC');
    const auto put = [&](std::uint32_t at, const std::string& bytes) {
        code.replace(at - text, bytes.size(), bytes);
    };
    put(a, std::string("\xE8") + le32(b - (a + 5)));                    // call B
    put(a + 5, std::string("\xE9") + le32(0x20 - 10));                  // jmp A+0x20: within A
    put(a + 10, std::string("\xE8") + le32(0x3B - (a + 15)));           // call 0x3B
    put(b, std::string("\x48\x8B\x05") + le32(rdata + 0x10 - (b + 7))); // mov rax, [rip+...]
    std::string data(0x40, '\0');
    put64(data, 0x20, base + b);
    std::string pdata = le32(a) + le32(a + 0x80) + le32(rdata) + le32(b) + le32(b + 0x80) + le32(rdata);
    std::string relocations = le32(rdata) + le32(8 + 2) + std::string("\x20\xA0", 2);
    return code_image(code, data, pdata, relocations, base);
}

// A Go program's image: functions at `starts` (offsets in .text, ascending), .text ending at `end`,
// and in .rdata Go's pcHeader (at 16) with its function table (at 16 + 0x80) and one record per
// function (0x100 on from the table, as Go counts them, each starting with the function's offset). Optionally
// with another magic or pointer size, for a table that is no Go table.
inline std::string go_image(const std::vector<std::uint32_t>& starts, std::uint32_t end,
                            std::uint32_t magic = 0xFFFFFFF1, std::uint8_t pointer_size = 8) {
    std::string code(end, '\xCC');
    for (const std::uint32_t at : starts)
        code[at] = '\xC3'; // ret
    std::string data(0x400, '\0');
    const std::uint32_t header = 16, table = 0x80, records = 0x100;
    put32(data, header, magic);
    data[header + 6] = 1;
    data[header + 7] = static_cast<char>(pointer_size);
    put64(data, header + 8, starts.size());
    put64(data, header + 64, table);
    for (std::size_t i = 0; i <= starts.size(); ++i) {
        put32(data, header + table + i * 8, i < starts.size() ? starts[i] : end);
        if (i == starts.size()) break;
        const std::uint32_t record = records + static_cast<std::uint32_t>(i) * 0x10;
        put32(data, header + table + i * 8 + 4, record);
        put32(data, header + table + record, starts[i]);
    }
    PeLayout layout;
    layout.sections = {{".text", code, true}, {".rdata", data, false}};
    return build_pe(layout);
}

// A program of `functions` functions (and, from `version` 2 on, one more inserted near the start
// and one changed; from 3 on, another inserted in the middle), as a compiler lays one out: each function a
// `.pdata` unit that calls others, loads its own data by RIP and returns; `.rdata` with a string per function
// and a table of pointers to every function (relocated). From one version to the next every function after
// the inserted one moves, and with it every reference to it, as in a real release.
inline std::string program_image(int version, std::uint32_t functions = 600) {
    const std::uint32_t text = PeLayout::rva(0), rdata = PeLayout::rva(1);
    std::vector<std::uint32_t> ids; // which function stands at each place
    for (std::uint32_t k = 0; k < functions; ++k) {
        if (version >= 2 && k == 10) ids.push_back(functions); // the new ones
        if (version >= 3 && k == functions / 3) ids.push_back(functions + 1);
        ids.push_back(k);
    }
    // Each function's body, its calls filled in once every start is known.
    const auto body_size = [](std::uint32_t id) { return 4 + (3 + id % 5) * 17 + 5; };
    std::vector<std::uint32_t> start(functions + 2);
    std::uint32_t at = text;
    for (std::uint32_t id : ids) {
        start[id] = at;
        at += (body_size(id) + 15) & ~15u;
    }
    std::string code(at - text, '\xCC');
    std::string data(functions * 32 + (functions + 1) * 8, '\0');
    const std::uint32_t table = functions * 32; // the pointers, after the strings
    std::string pdata;
    for (std::uint32_t id : ids) {
        std::string f = "\x48\x83\xEC\x28"; // sub rsp, 0x28
        for (std::uint32_t j = 0; j < 3 + id % 5; ++j) {
            const std::uint32_t here = start[id] + static_cast<std::uint32_t>(f.size());
            const std::uint32_t callee = (id * 7 + j * 13 + 1) % functions;
            std::uint32_t value = id * 2654435761u + j;
            if (version >= 2 && id == functions / 2) value ^= 0x5A5A; // a changed function
            f += std::string("\xB8") + le32(value);                   // mov eax, imm32
            f += std::string("\x48\x8D\x0D") +
                 le32(rdata + (id % functions) * 32 - (here + 12));       // lea rcx, [rip+...]
            f += std::string("\xE8") + le32(start[callee] - (here + 17)); // call
        }
        f += "\x48\x83\xC4\x28\xC3"; // add rsp, 0x28; ret
        code.replace(start[id] - text, f.size(), f);
        pdata += le32(start[id]) + le32(start[id] + static_cast<std::uint32_t>(f.size())) + le32(rdata);
        if (id < functions) {
            const std::string name = "function " + std::to_string(id);
            data.replace(id * 32, name.size(), name);
        }
    }
    std::string relocations;
    for (std::uint32_t id = 0; id <= functions; ++id) {
        if (id == functions && version < 2) break;
        put64(data, table + id * 8, PeLayout().image_base + start[id]);
    }
    // One block per page the table touches, each entry a DIR64 (type 10), padded to 4 bytes.
    const std::uint32_t slots = version >= 2 ? functions + 1 : functions;
    for (std::uint32_t page = (table / 4096) * 4096; page < table + slots * 8; page += 4096) {
        std::string entries;
        for (std::uint32_t k = 0; k < slots; ++k) {
            const std::uint32_t offset = table + k * 8;
            if (offset / 4096 * 4096 != page) continue;
            const std::uint16_t entry = static_cast<std::uint16_t>(0xA000 | (offset - page));
            entries += std::string{static_cast<char>(entry & 0xFF), static_cast<char>(entry >> 8)};
        }
        if (entries.size() % 4 != 0) entries += std::string(2, '\0');
        relocations += le32(rdata + page) + le32(static_cast<std::uint32_t>(8 + entries.size())) + entries;
    }
    return code_image(code, data, pdata, relocations);
}

} // namespace kolbrin::test_support
