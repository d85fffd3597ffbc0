// SPDX-License-Identifier: MIT
// --symbols: the modules' own symbols placed in the sections the image
// holds, as a table or as JSON. Symbols are read by elf-merge's module
// reader; --where and --gdb look names up in the same list.
#include "json.h"
#include "symbols.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <tuple>

namespace {

// A collected section by its module and its index in the module's table,
// sorted by key: a tree's node per section cost more than the symbols'
// lookups at a million sections. Where a key repeats, the first collected
// is found.
using SECTION_KEY = std::pair<const ELF_DESC*, uint32_t>;
using SECTION_INDEX = std::vector<std::pair<SECTION_KEY, const SECTION_REF*>>;

bool key_before(const SECTION_INDEX::value_type& a, const SECTION_INDEX::value_type& b)
{
    return a.first < b.first;
}

SECTION_INDEX sections_by_index(const MODULE_SET& set)
{
    SECTION_INDEX index;
    index.reserve(set.sections.size());
    for (const SECTION_REF& s : set.sections)
        index.push_back({SECTION_KEY{s.handle->desc, s.handle->index}, &s});
    std::stable_sort(index.begin(), index.end(), key_before);
    return index;
}

// The section of the image that holds the symbol, or null. A reserved index
// names no section, however many the module has (the reader gives it
// section 0, never collected): an SHN_ABS address is in none. A symbol
// whose value lies outside its own section is no part of it.
const SECTION_REF* symbol_section(const ELF_DESC& m, const MODULE_SYMBOL& symbol, const SECTION_INDEX& sections)
{
    const SECTION_INDEX::value_type key{{&m, symbol.section}, nullptr};
    const auto s = std::lower_bound(sections.begin(), sections.end(), key, key_before);
    if (s == sections.end() || s->first != key.first)
        return nullptr;
    const SHDR_HANDLE& h = *s->second->handle;
    return symbol.address >= h.sh_addr && symbol.address - h.sh_addr < h.sh_size ? s->second : nullptr;
}

// Only a symbol in a section that the image holds has an address in it.
void add_module_symbols(std::vector<SYMBOL_ENTRY>& out, const ELF_DESC& m, size_t module,
                        const SECTION_INDEX& sections)
{
    for (MODULE_SYMBOL& symbol : read_symbols(m))
        if (const SECTION_REF* s = symbol_section(m, symbol, sections))
            out.push_back({std::move(symbol), s, module, 0});
}

// Symbols come in module order here, so a module's symbols follow each
// other and a name's modules are counted as they change.
void count_modules(std::vector<SYMBOL_ENTRY>& symbols)
{
    struct SEEN {
        size_t module = SIZE_MAX;
        uint32_t modules = 0;
    };
    std::map<std::string_view, SEEN> names;
    for (const SYMBOL_ENTRY& e : symbols) {
        SEEN& seen = names[e.symbol.name];
        if (seen.module != e.module)
            seen.module = e.module, ++seen.modules;
    }
    for (SYMBOL_ENTRY& e : symbols)
        e.modules = names[e.symbol.name].modules;
}

bool symbol_order(const SYMBOL_ENTRY& a, const SYMBOL_ENTRY& b)
{
    return std::tie(a.symbol.address, a.module, a.symbol.name) < std::tie(b.symbol.address, b.module, b.symbol.name);
}

const char* symbol_type_name(uint8_t st_info)
{
    return st_type(st_info) == STT_FUNC ? "FUNC" : "OBJECT";
}

std::string symbol_binding_name(uint8_t st_info)
{
    switch (st_bind(st_info)) {
    case STB_LOCAL:
        return "LOCAL";
    case STB_GLOBAL:
        return "GLOBAL";
    case STB_WEAK:
        return "WEAK";
    }
    return std::to_string(st_bind(st_info));
}

size_t widest(const std::vector<std::string>& texts, size_t least)
{
    for (const std::string& t : texts)
        least = std::max(least, t.size());
    return least;
}

std::string symbol_row(const SYMBOL_ENTRY& e, const std::string& file, size_t file_width, const std::string& section,
                       size_t section_width)
{
    const MODULE_SYMBOL& s = e.symbol;
    std::string row = format("  0x%08" PRIx32 "  %-10" PRIu32 "  %-6s  %-6s  ", s.address, s.st_size,
                             symbol_type_name(s.st_info), symbol_binding_name(s.st_info).c_str());
    append_padded(row, file, file_width);
    row += "  ";
    append_padded(row, section, section_width);
    row += "  " + printable(s.name);
    if (e.modules > 1)
        row += format("  (in %" PRIu32 " modules)", e.modules);
    return row + "\n";
}

void write_symbol(WRITER& w, const SYMBOL_ENTRY& e)
{
    const MODULE_SYMBOL& s = e.symbol;
    const OBJECT symbol(w);
    field(w, "address", s.address);
    field(w, "size", s.st_size);
    field(w, "type", symbol_type_name(s.st_info));
    field(w, "binding", std::string_view(symbol_binding_name(s.st_info)));
    field(w, "file", e.section->handle->desc->name);
    field(w, "section", section_name(e.section));
    field(w, "section_index", e.section->handle->index);
    field(w, "name", std::string_view(s.name));
    field(w, "modules", e.modules);
}

} // namespace

std::vector<SYMBOL_ENTRY> module_symbols(const MODULE_SET& set)
{
    if (!set.given)
        return {};
    const SECTION_INDEX sections = sections_by_index(set);
    std::vector<SYMBOL_ENTRY> symbols;
    for (size_t i = 0; i < set.run.modules.size(); ++i)
        add_module_symbols(symbols, set.run.modules[i], i, sections);
    count_modules(symbols);
    std::stable_sort(symbols.begin(), symbols.end(), symbol_order);
    return symbols;
}

std::string section_name_text(const SECTION_REF& s)
{
    return s.name.empty() ? "section " + std::to_string(s.handle->index) : printable(s.name);
}

void write_symbols_text(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols)
{
    std::vector<std::string> files, sections;
    for (const SYMBOL_ENTRY& e : symbols) {
        files.push_back(printable(e.section->handle->desc->name));
        sections.push_back(section_name_text(*e.section));
    }
    const size_t file_width = widest(files, 6);
    const size_t section_width = widest(sections, 7);
    std::string lines = format("Symbols: %zu\n  address     size        type    bind    ", symbols.size());
    append_padded(lines, "module", file_width);
    lines += "  ";
    append_padded(lines, "section", section_width);
    lines += "  name\n";
    for (size_t i = 0; i < symbols.size(); ++i) {
        lines += symbol_row(symbols[i], files[i], file_width, sections[i], section_width);
        // Written a piece at a time, as the map's segment table is.
        if (lines.size() >= 65536) {
            out << lines;
            lines.clear();
        }
    }
    out << lines;
}

void write_symbols_json(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols)
{
    write_document<ARRAY>(out, [&](WRITER& w) {
        for (const SYMBOL_ENTRY& e : symbols)
            write_symbol(w, e);
    });
}
