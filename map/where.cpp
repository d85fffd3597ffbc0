// SPDX-License-Identifier: MIT
// --where and --symbolize: any address explained by segment, module,
// section, symbol and source line, as a line of text or a JSON object.
#include "json.h"
#include "symbols.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>

namespace {

// The symbol of section s nearest at or below run address addr: the first
// in symbol order of those at the highest such address.
// Symbols lie inside their own sections, which do not overlap: every symbol
// from the section's start to addr is the section's, and the nearest is the
// first of those at the highest address. Two binary searches, however many
// symbols share an address.
const SYMBOL_ENTRY* nearest_symbol(const std::vector<SYMBOL_ENTRY>& symbols, const SECTION_REF& s, uint32_t addr)
{
    const auto by_address = [](const SYMBOL_ENTRY& e, uint32_t a) { return e.symbol.address < a; };
    auto it = std::upper_bound(symbols.begin(), symbols.end(), addr,
                               [](uint32_t a, const SYMBOL_ENTRY& e) { return a < e.symbol.address; });
    if (it == symbols.begin() || std::prev(it)->symbol.address < s.handle->sh_addr)
        return nullptr;
    it = std::lower_bound(symbols.begin(), it, std::prev(it)->symbol.address, by_address);
    return it->section == &s ? &*it : nullptr;
}

// Whether [start, start + size) holds address, without wrapping at 4 GiB.
bool holds(uint32_t start, uint32_t size, uint32_t address)
{
    return address >= start && address - start < size;
}

// A loader stores an entry's file bytes at p_paddr as they lie from
// p_vaddr, so a byte stored at a load address runs at the same offset from
// p_vaddr.
ADDRESS_PLACE place_in(uint32_t address, size_t index, const Elf32_Phdr& p, const MODULE_SET& set,
                       const std::vector<SYMBOL_ENTRY>& symbols)
{
    ADDRESS_PLACE place{address, index};
    place.run = holds(p.p_vaddr, p.p_memsz, address);
    place.load = holds(p.p_paddr, p.p_filesz, address);
    place.run_address = place.run ? address : p.p_vaddr + (address - p.p_paddr);
    place.section = set.given ? section_at(set, place.run_address) : nullptr;
    if (place.section)
        place.symbol = nearest_symbol(symbols, *place.section, place.run_address);
    return place;
}

void append_frame_place(std::string& out, const SOURCE_FRAME& f)
{
    out += " at ";
    append_printable(out, f.file);
    out += format(":%" PRIu32 ":%" PRIu32, f.line, f.column);
}

// "; F at FILE:LINE:COLUMN, inlined into G at FILE:LINE:COLUMN, ..." from
// the innermost function out, or "; no line information (...)"; empty
// when the place was not looked up or the DWARF covers no code there.
// Code that the DWARF names no function for (an assembler's) is named by
// its symbol, as a symbolizer does.
std::string source_text(const SOURCE_PLACE& source, const SYMBOL_ENTRY* symbol)
{
    if (!source.reason.empty())
        return "; " + no_line_information(source);
    if (source.frames.empty())
        return "";
    std::string out = "; ";
    for (size_t i = 0; i < source.frames.size(); ++i) {
        const SOURCE_FRAME& f = source.frames[i];
        out += i == 0 ? "" : ", inlined into ";
        if (!f.function.empty())
            append_printable(out, f.function);
        else if (symbol)
            append_printable(out, symbol->symbol.name);
        else
            out += "??";
        append_frame_place(out, f);
    }
    return out;
}

// "function" is null where the DWARF names none (an assembler's code):
// "symbol" names it then.
void write_frame(WRITER& w, const SOURCE_FRAME& f)
{
    field(w, "function", known_if(!f.function.empty(), std::string_view(f.function)));
    field(w, "file", std::string_view(f.file));
    field(w, "line", f.line);
    field(w, "column", f.column);
}

// The innermost frame's fields, its callers under "inlined", or why there
// is no line information; null where the place was not looked up or the
// DWARF covers no code there.
void write_source(WRITER& w, const SOURCE_PLACE& source)
{
    if (source.reason.empty() && source.frames.empty())
        return field(w, "source", std::nullopt);
    const OBJECT place(w, "source");
    if (!source.reason.empty())
        return field(w, "error", std::string_view(no_line_information(source)));
    write_frame(w, source.frames[0]);
    const ARRAY inlined(w, "inlined");
    for (size_t i = 1; i < source.frames.size(); ++i) {
        const OBJECT frame(w);
        write_frame(w, source.frames[i]);
    }
}

// An object per line of the text, with the same fields.
void write_address_place(WRITER& w, const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const bool in_image = p.segment != SIZE_MAX;
    const SHDR_HANDLE* h = p.section ? p.section->handle : nullptr;
    const OBJECT place(w);
    field(w, "address", p.address);
    field(w, "segment", known_if(in_image, static_cast<uint32_t>(p.segment)));
    field(w, "label", known_if(in_image, in_image ? segment_label(image, p.segment, set) : std::string()));
    field(w, "run", p.run);
    field(w, "load", p.load);
    field(w, "run_address", known_if(in_image, p.run_address));
    field(w, "file", name_of(h ? h->desc->name : nullptr));
    field(w, "section", section_name(p.section));
    field(w, "section_index", known_if(h, h ? h->index : 0));
    field(w, "offset", known_if(h, h ? p.run_address - h->sh_addr : 0));
    field(w, "symbol", name_of(p.symbol ? p.symbol->symbol.name.c_str() : nullptr));
    field(w, "symbol_offset", known_if(p.symbol, p.symbol ? p.run_address - p.symbol->symbol.address : 0));
    write_source(w, p.source);
}

} // namespace

std::vector<ADDRESS_PLACE> places_of(uint32_t address, const MAP_IMAGE& image, const MODULE_SET& set,
                                     const std::vector<SYMBOL_ENTRY>& symbols)
{
    std::vector<ADDRESS_PLACE> places;
    for (size_t i = 0; i < image.phdrs.size(); ++i) {
        const Elf32_Phdr& p = image.phdrs[i];
        // A run range is what the entry takes in memory, a load range the bytes stored.
        const bool held = holds(p.p_vaddr, p.p_memsz, address) || holds(p.p_paddr, p.p_filesz, address);
        if (p.p_type == PT_LOAD && held)
            places.push_back(place_in(address, i, p, set, symbols));
    }
    if (places.empty())
        places.push_back({address});
    return places;
}

LINE_INDEX module_lines(const MODULE_SET& set)
{
    LINE_INDEX index;
    for (const ELF_DESC& m : set.run.modules) {
        if (m.fake != ELF_KIND) {
            index.push_back(nullptr);
            continue;
        }
        std::vector<char> bytes(m.size);
        read_module_bytes(m, 0, m.size, reinterpret_cast<uint8_t*>(bytes.data()));
        index.push_back(read_module_lines(std::move(bytes)));
    }
    return index;
}

void add_source_places(std::vector<ADDRESS_PLACE>& places, const LINE_INDEX& lines)
{
    for (ADDRESS_PLACE& p : places)
        if (p.section)
            p.source = source_place(lines, p.section->handle->module, p.run_address);
}

std::string where_line(const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set)
{
    std::string line = format("0x%08" PRIx32 ": ", p.address);
    if (p.segment == SIZE_MAX)
        return line + "not in the image";
    line += p.run && p.load ? "run and load address" : p.run ? "run address" : "load address";
    line += " in " + printable(segment_label(image, p.segment, set));
    if (!p.section)
        return line;
    // A raw image is one section of its own: the offset is the file's.
    const SHDR_HANDLE& h = *p.section->handle;
    line += ": ";
    line += printable(h.desc->name);
    if (h.desc->fake == ELF_KIND) {
        line += ' ';
        line += section_name_text(*p.section);
    }
    line += format("+0x%" PRIx32, p.run_address - h.sh_addr);
    if (p.symbol) {
        line += ' ';
        line += printable(p.symbol->symbol.name);
        line += format("+0x%" PRIx32, p.run_address - p.symbol->symbol.address);
    }
    return line + source_text(p.source, p.symbol);
}

void write_where_text(std::ostream& out, const std::vector<ADDRESS_PLACE>& places, const MAP_IMAGE& image,
                      const MODULE_SET& set)
{
    for (const ADDRESS_PLACE& p : places)
        out << where_line(p, image, set) << "\n";
}

void write_where_json(std::ostream& out, const std::vector<ADDRESS_PLACE>& places, const MAP_IMAGE& image,
                      const MODULE_SET& set)
{
    write_document<ARRAY>(out, [&](WRITER& w) {
        for (const ADDRESS_PLACE& p : places)
            write_address_place(w, p, image, set);
    });
}

void write_where_json_line(std::ostream& out, const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set)
{
    WRITER w{out, {}, true};
    write_address_place(w, p, image, set);
    w.text += '\n';
    flush(w);
}
