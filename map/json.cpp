// SPDX-License-Identifier: MIT
// --json: the report, or with --diff the differences, as one JSON document,
// in the documented field order.
// Numbers are plain decimal integers. Names are UTF-8 as they stand; a byte
// that is not UTF-8 becomes U+FFFD, so the document is valid whatever bytes
// a path or a module's names hold.
#include "debugging.h"
#include "json.h"
#include "reports.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>

namespace {

// Each part of the report below is written under its key.
void write_header(WRITER& w, const MAP_IMAGE& image)
{
    // The OBJECT opens "header" here and its destructor closes it when the function returns, so
    // the three fields that follow land inside it.
    const OBJECT header(w, "header");
    field(w, "entry", image.ehdr.e_entry);
    field(w, "flags", image.ehdr.e_flags);
    field(w, "phnum", image.ehdr.e_phnum);
}

void write_place(WRITER& w, std::string_view name, const Elf32_Phdr& p, const Elf32_Phdr& sd)
{
    const OBJECT place(w, name);
    // Offsets are measured from the Shared Data segment's start in 32-bit arithmetic. For example,
    // sd at 0x1000 and a place at 0x1040 give 64.
    field(w, "offset", p.p_vaddr - sd.p_vaddr);
    field(w, "size", p.p_filesz);
}

void write_shared_data(WRITER& w, const MAP_IMAGE& image)
{
    // Without a system layout, the key is still written and holds null, so the document keeps the
    // same keys either way.
    if (!image.layout.system)
        return field(w, "shared_data", std::nullopt);
    // The code relies on sd_index holding a value whenever layout.system is set. It is
    // dereferenced without a check.
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    const OBJECT shared_data(w, "shared_data");
    field(w, "address", sd.p_vaddr);
    field(w, "memory_size", sd.p_memsz);
    field(w, "file_size", sd.p_filesz);
    // The table's place comes from program header 0, measured against the Shared Data segment.
    write_place(w, "table", image.phdrs[0], sd);
    // A missing note index writes "note": null rather than leaving the key out.
    if (!image.layout.note_index)
        field(w, "note", std::nullopt);
    else
        write_place(w, "note", image.phdrs[*image.layout.note_index], sd);
}

void write_modules(WRITER& w, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const ARRAY modules(w, "modules");
    // The loop runs by index because described_file looks up the group's file by its position g.
    for (size_t g = 0; g < image.groups.size(); ++g) {
        const OBJECT group(w);
        for (const NOTE_FIELD& f : note_fields)
            field(w, f.key, note_value(image.groups[g], f));
        // name_of turns a null pointer into a JSON null instead of an empty string.
        field(w, "file", name_of(described_file(set, g)));
    }
}

// A section without a name has null for it.
std::optional<std::string_view> section_name(const SECTION_REF* s)
{
    // The result is null both when there is no section and when its name is empty. In either case
    // the string_view passed along is dropped by known_if.
    return known_if(s && !s->name.empty(), s ? std::string_view(s->name) : std::string_view());
}

void write_sections(WRITER& w, const MAP_IMAGE& image, size_t index, const MODULE_SET& set)
{
    const ARRAY sections(w, "sections");
    const ELF_DESC* module = nullptr;
    ESCAPED file; // the module's name, escaped once per run of its sections
    for (const SECTION_REF& s : sections_in(image, index, set)) {
        const SHDR_HANDLE& h = *s.handle;
        // Descriptor pointers are compared. Consecutive sections of one module reuse the escaped
        // name, and each switch to another module escapes anew.
        if (h.desc != module) {
            module = h.desc;
            file = escaped(module->name);
        }
        const OBJECT section(w);
        // This is the ESCAPED overload, which copies the already escaped text as it is.
        field(w, "file", file);
        field(w, "index", h.index);
        field(w, "name", section_name(&s));
        field(w, "address", h.sh_addr);
        field(w, "load_address", section_load_address(set, s));
        field(w, "size", h.sh_size);
        field(w, "nobits", h.nobits);
    }
}

// Option letters as a list of one-letter strings, under segments and usage
// alike; the system entries are "system".
void write_slots(WRITER& w, std::string_view letters, bool system = false)
{
    const ARRAY slots(w, "slots");
    // A system entry becomes the one-element list ["system"] and its letters are ignored. ARRAY's
    // destructor still closes the list after the early return.
    if (system)
        return value(w, "system");
    // c is a reference into letters, so the one-byte view stays valid. For example, "AB" gives
    // ["A","B"].
    for (const char& c : letters)
        value(w, std::string_view(&c, 1));
}

void write_segment(WRITER& w, const MAP_IMAGE& image, size_t i, const MODULE_SET& set)
{
    const Elf32_Phdr& p = image.phdrs[i];
    const OBJECT segment(w);
    field(w, "index", i);
    field(w, "type", p.p_type);
    field(w, "type_name", name_of(segment_type_name(p.p_type)));
    field(w, "vaddr", p.p_vaddr);
    field(w, "end", segment_end(p));
    field(w, "paddr", p.p_paddr);
    field(w, "offset", p.p_offset);
    field(w, "file_size", p.p_filesz);
    field(w, "memory_size", p.p_memsz);
    field(w, "align", p.p_align);
    field(w, "flags", p.p_flags);
    // The three booleans repeat single bits of p_flags. "protection" keeps only the bits in
    // PROT_BITS.
    field(w, "read", (p.p_flags & PF_R) != 0);
    field(w, "write", (p.p_flags & PF_W) != 0);
    field(w, "execute", (p.p_flags & PF_X) != 0);
    field(w, "protection", p.p_flags & PROT_BITS);
    // The owner is decided with the module set, and its letters or system mark become the
    // segment's "slots".
    const SEGMENT_OWNER owner = segment_owner(image, i, set);
    write_slots(w, owner.letters, owner.system);
    write_sections(w, image, i, set);
    // A segment without file bytes gets "" rather than null. The temporary string lives until the
    // end of the full expression, so the view is valid while it is written.
    field(w, "sha256", std::string_view(segment_sha256(image, i)));
}

void write_segments(WRITER& w, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const ARRAY segments(w, "segments");
    for (size_t i = 0; i < image.phdrs.size(); ++i)
        write_segment(w, image, i, set);
}

void write_totals(WRITER& w, std::string_view name, const LOAD_TOTALS& t)
{
    const OBJECT totals(w, name);
    field(w, "segments", t.segments);
    field(w, "file_bytes", t.file_bytes);
    field(w, "memory_bytes", t.memory_bytes);
}

void write_gaps(WRITER& w, const MAP_IMAGE& image)
{
    const ARRAY gaps(w, "gaps");
    for (const MAP_GAP& g : memory_gaps(image)) {
        const OBJECT gap(w);
        field(w, "start", g.start);
        field(w, "end", g.end);
        // end is 64-bit and start 32-bit, so the size is computed in 64 bits. For example, 0x2000
        // to 0x3000 gives 4096.
        field(w, "size", g.end - g.start);
    }
}

void write_usage(WRITER& w, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const ARRAY usage(w, "usage");
    for (const USAGE_ROW& r : memory_usage(image, set)) {
        const OBJECT row(w);
        write_slots(w, r.slots);
        field(w, "file", name_of(r.file));
        // A negative pid is written as null.
        field(w, "pid", known_if(r.pid >= 0, r.pid));
        field(w, "code", r.code);
        field(w, "rodata", r.rodata);
        field(w, "data", r.data);
        field(w, "bss", r.bss);
        field(w, "total", r.total());
    }
}

void write_regions(WRITER& w, const MAP_IMAGE& image, const std::vector<REGION>& given)
{
    const ARRAY regions(w, "regions");
    for (const REGION& r : given) {
        const OBJECT region(w);
        field(w, "name", std::string_view(r.name));
        field(w, "kind", region_kind_name(r.kind));
        // used is computed once and passed to region_overflow, so "used" and "overflow" are
        // derived from the same number.
        const uint64_t used = region_used(image, r);
        field(w, "start", r.start);
        field(w, "size", r.size);
        field(w, "used", used);
        field(w, "overflow", region_overflow(used, r));
    }
}

// ---------------------------------------------------------------------------
// --where and --symbols: a list, an object per line of the text.

// "function" is null where the DWARF names none (an assembler's code):
// "symbol" names it then.
void write_frame(WRITER& w, const SOURCE_FRAME& f)
{
    // An empty function name is written as null, and the "symbol" field of the enclosing place
    // names the code then.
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
    // Neither a reason nor frames means the place was not looked up or the DWARF covers nothing
    // there, so the key holds null.
    if (source.reason.empty() && source.frames.empty())
        return field(w, "source", std::nullopt);
    const OBJECT place(w, "source");
    // A reason takes precedence: the object then holds only "error", even if frames exist.
    if (!source.reason.empty())
        return field(w, "error", std::string_view(no_line_information(source)));
    // frames[0] is the innermost frame and is not empty here, because the checks above leave only
    // a non-empty frame list. A single frame gives an empty "inlined" list.
    write_frame(w, source.frames[0]);
    const ARRAY inlined(w, "inlined");
    for (size_t i = 1; i < source.frames.size(); ++i) {
        const OBJECT frame(w);
        write_frame(w, source.frames[i]);
    }
}

void write_address_place(WRITER& w, const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set)
{
    // SIZE_MAX marks an address outside every segment. Segment, label and run_address are then
    // null.
    const bool in_image = p.segment != SIZE_MAX;
    const SHDR_HANDLE* h = p.section ? p.section->handle : nullptr;
    const OBJECT place(w);
    field(w, "address", p.address);
    field(w, "segment", known_if(in_image, static_cast<uint32_t>(p.segment)));
    // segment_label is called only when in_image, so it never receives SIZE_MAX as an index.
    field(w, "label", known_if(in_image, in_image ? segment_label(image, p.segment, set) : std::string()));
    field(w, "run", p.run);
    field(w, "load", p.load);
    field(w, "run_address", known_if(in_image, p.run_address));
    field(w, "file", name_of(h ? h->desc->name : nullptr));
    field(w, "section", section_name(p.section));
    field(w, "section_index", known_if(h, h ? h->index : 0));
    // This is the offset of the run address within its section. For example, run 0x1010 in a
    // section at 0x1000 gives 16.
    field(w, "offset", known_if(h, h ? p.run_address - h->sh_addr : 0));
    field(w, "symbol", name_of(p.symbol ? p.symbol->symbol.name.c_str() : nullptr));
    // This is the offset from the symbol's address in the same way. It is null when no symbol was
    // found.
    field(w, "symbol_offset", known_if(p.symbol, p.symbol ? p.run_address - p.symbol->symbol.address : 0));
    write_source(w, p.source);
}

void write_symbol(WRITER& w, const SYMBOL_ENTRY& e)
{
    const MODULE_SYMBOL& s = e.symbol;
    const OBJECT symbol(w);
    field(w, "address", s.address);
    field(w, "size", s.st_size);
    field(w, "type", symbol_type_name(s.st_info));
    field(w, "binding", std::string_view(symbol_binding_name(s.st_info)));
    // The section and its handle are dereferenced without a check, so every entry must carry a
    // section.
    field(w, "file", e.section->handle->desc->name);
    field(w, "section", section_name(e.section));
    field(w, "section_index", e.section->handle->index);
    field(w, "name", std::string_view(s.name));
    field(w, "modules", e.modules);
}

// ---------------------------------------------------------------------------
// --diff --json: the differences, in the same form.

void write_field_changes(WRITER& w, std::string_view name, const std::vector<FIELD_CHANGE>& fields)
{
    const ARRAY changes(w, name);
    for (const FIELD_CHANGE& f : fields) {
        const OBJECT change(w);
        field(w, "field", std::string_view(f.field));
        field(w, "old", f.before);
        field(w, "new", f.after);
    }
}

const char* change_name(CHANGE kind)
{
    // Any kind that is neither added nor removed is named "changed".
    return kind == CHANGE::added ? "added" : kind == CHANGE::removed ? "removed" : "changed";
}

void write_note_changes(WRITER& w, const IMAGE_DIFF& d)
{
    const ARRAY note(w, "note");
    for (const GROUP_CHANGE& g : d.note) {
        const OBJECT change(w);
        field(w, "change", change_name(g.kind));
        field(w, "pid", g.pid);
        field(w, "file", name_of(g.file));
        write_field_changes(w, "fields", g.fields);
    }
}

void write_segment_changes(WRITER& w, const IMAGE_DIFF& d)
{
    const ARRAY segments(w, "segments");
    for (const SEGMENT_CHANGE& c : d.segments) {
        const OBJECT change(w);
        field(w, "change", change_name(c.kind));
        // SIZE_MAX means the segment is absent from that image. An added segment has a null
        // old_index, and a removed one a null new_index.
        field(w, "old_index", known_if(c.before != SIZE_MAX, c.before));
        field(w, "new_index", known_if(c.after != SIZE_MAX, c.after));
        field(w, "label", std::string_view(c.label));
        write_field_changes(w, "fields", c.fields);
        field(w, "differing_bytes", c.differing_bytes);
        // The first difference is written only when some bytes differ, and is null otherwise.
        field(w, "first_difference", known_if(c.differing_bytes != 0, c.first_difference));
    }
}

void write_mode_change(WRITER& w, const IMAGE_DIFF& d)
{
    // Equal modes write "mode": null instead of an object.
    if (d.mode_before == d.mode_after)
        return field(w, "mode", std::nullopt);
    const OBJECT mode(w, "mode");
    field(w, "old", std::string_view(d.mode_before));
    field(w, "new", std::string_view(d.mode_after));
}

} // namespace

void write_json_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set,
                       const std::vector<REGION>& given)
{
    // Fields are written straight to the text in call order, so the order of these calls is the
    // order of the keys in the document.
    write_document<OBJECT>(out, [&](WRITER& w) {
        field(w, "schema", JSON_SCHEMA);
        field(w, "image", std::string_view(path));
        field(w, "file_size", image.size);
        write_header(w, image);
        // The mode is resolved with the module set. On a system image with modules given, the
        // modules' resource_manager or kernel setting decides it.
        field(w, "mode", mode_name(resolved_mode(image, set)));
        write_shared_data(w, image);
        write_modules(w, image, set);
        write_segments(w, image, set);
        write_totals(w, "loaded", load_totals(image));
        write_gaps(w, image);
        write_usage(w, image, set);
        write_regions(w, image, given);
        // This hash covers every byte of the image file, not only what PT_LOAD entries load.
        field(w, "sha256", std::string_view(sha256_hex(image.bytes, image.size)));
    });
}

void write_diff_json(std::ostream& out, const std::string& before_path, const std::string& after_path,
                     const IMAGE_DIFF& d)
{
    write_document<OBJECT>(out, [&](WRITER& w) {
        field(w, "schema", JSON_SCHEMA);
        field(w, "old", std::string_view(before_path));
        field(w, "new", std::string_view(after_path));
        // "identical" is written first, so a reader can stop there when it is true.
        field(w, "identical", d.identical);
        write_field_changes(w, "header", d.header);
        write_mode_change(w, d);
        write_field_changes(w, "shared_data", d.shared_data);
        write_note_changes(w, d);
        write_segment_changes(w, d);
        // other_difference reports whatever the listed changes do not cover, as the diff computed
        // it.
        field(w, "other_difference", d.other_difference);
        // The "loaded" object is local to the lambda. It closes when the body returns, before the
        // root object closes.
        const OBJECT loaded(w, "loaded");
        write_totals(w, "old", d.loaded_before);
        write_totals(w, "new", d.loaded_after);
    });
}

void write_where_json(std::ostream& out, const std::vector<ADDRESS_PLACE>& places, const MAP_IMAGE& image,
                      const MODULE_SET& set)
{
    // An empty list of places still gives a valid document, [].
    write_document<ARRAY>(out, [&](WRITER& w) {
        for (const ADDRESS_PLACE& p : places)
            write_address_place(w, p, image, set);
    });
}

void write_where_json_line(std::ostream& out, const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set)
{
    // This is a WRITER with no root scope: one bare object per line, for output read line by line.
    // first = true keeps a leading comma off.
    WRITER w{out, {}, true};
    write_address_place(w, p, image, set);
    w.text += '\n';
    // OBJECT's destructor flushes only past 64 KiB, so this flush hands the line to out at once.
    flush(w);
}

void write_symbols_json(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols)
{
    // Each symbol is one object of the root array, in the order given.
    write_document<ARRAY>(out, [&](WRITER& w) {
        for (const SYMBOL_ENTRY& e : symbols)
            write_symbol(w, e);
    });
}
