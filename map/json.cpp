// SPDX-License-Identifier: MIT
// --json: the report as one JSON document, in the documented field order.
// Numbers are plain decimal integers. Names are UTF-8 as they stand; a byte
// that is not UTF-8 becomes U+FFFD, so the document is valid whatever bytes
// a path or a module's names hold.
#include "json.h"
#include "reports.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>

namespace {

// Each part of the report below is written under its key.
void write_header(WRITER& w, const MAP_IMAGE& image)
{
    const OBJECT header(w, "header");
    field(w, "entry", image.ehdr.e_entry);
    field(w, "flags", image.ehdr.e_flags);
    field(w, "phnum", image.ehdr.e_phnum);
}

void write_place(WRITER& w, std::string_view name, const Elf32_Phdr& p, const Elf32_Phdr& sd)
{
    const OBJECT place(w, name);
    field(w, "offset", p.p_vaddr - sd.p_vaddr);
    field(w, "size", p.p_filesz);
}

void write_shared_data(WRITER& w, const MAP_IMAGE& image)
{
    if (!image.layout.system)
        return field(w, "shared_data", std::nullopt);
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    const OBJECT shared_data(w, "shared_data");
    field(w, "address", sd.p_vaddr);
    field(w, "memory_size", sd.p_memsz);
    field(w, "file_size", sd.p_filesz);
    write_place(w, "table", image.phdrs[0], sd);
    if (!image.layout.note_index)
        field(w, "note", std::nullopt);
    else
        write_place(w, "note", image.phdrs[*image.layout.note_index], sd);
}

void write_modules(WRITER& w, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const ARRAY modules(w, "modules");
    for (size_t g = 0; g < image.groups.size(); ++g) {
        const OBJECT group(w);
        for (const NOTE_FIELD& f : note_fields)
            field(w, f.key, note_value(image.groups[g], f));
        field(w, "file", name_of(described_file(set, g)));
    }
}

void write_sections(WRITER& w, const MAP_IMAGE& image, size_t index, const MODULE_SET& set)
{
    const ARRAY sections(w, "sections");
    const ELF_DESC* module = nullptr;
    ESCAPED file; // the module's name, escaped once per run of its sections
    for (const SECTION_REF& s : sections_in(image, index, set)) {
        const SHDR_HANDLE& h = *s.handle;
        if (h.desc != module) {
            module = h.desc;
            file = escaped(module->name);
        }
        const OBJECT section(w);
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
    if (system)
        return value(w, "system");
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
    field(w, "read", (p.p_flags & PF_R) != 0);
    field(w, "write", (p.p_flags & PF_W) != 0);
    field(w, "execute", (p.p_flags & PF_X) != 0);
    field(w, "protection", p.p_flags & PROT_BITS);
    const SEGMENT_OWNER owner = segment_owner(image, i, set);
    write_slots(w, owner.letters, owner.system);
    write_sections(w, image, i, set);
    field(w, "sha256", std::string_view(segment_sha256(image, i)));
}

void write_segments(WRITER& w, const MAP_IMAGE& image, const MODULE_SET& set)
{
    const ARRAY segments(w, "segments");
    for (size_t i = 0; i < image.phdrs.size(); ++i)
        write_segment(w, image, i, set);
}

void write_gaps(WRITER& w, const MAP_IMAGE& image)
{
    const ARRAY gaps(w, "gaps");
    for (const MAP_GAP& g : memory_gaps(image)) {
        const OBJECT gap(w);
        field(w, "start", g.start);
        field(w, "end", g.end);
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
        const uint64_t used = region_used(image, r);
        field(w, "start", r.start);
        field(w, "size", r.size);
        field(w, "used", used);
        field(w, "overflow", region_overflow(used, r));
    }
}

} // namespace

void write_totals(WRITER& w, std::string_view name, const LOAD_TOTALS& t)
{
    const OBJECT totals(w, name);
    field(w, "segments", t.segments);
    field(w, "file_bytes", t.file_bytes);
    field(w, "memory_bytes", t.memory_bytes);
}

void write_json_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set,
                       const std::vector<REGION>& given)
{
    write_document<OBJECT>(out, [&](WRITER& w) {
        field(w, "schema", JSON_SCHEMA);
        field(w, "image", std::string_view(path));
        field(w, "file_size", image.size);
        write_header(w, image);
        field(w, "mode", mode_name(resolved_mode(image, set)));
        write_shared_data(w, image);
        write_modules(w, image, set);
        write_segments(w, image, set);
        write_totals(w, "loaded", load_totals(image));
        write_gaps(w, image);
        write_usage(w, image, set);
        write_regions(w, image, given);
        field(w, "sha256", std::string_view(sha256_hex(image.bytes, image.size)));
    });
}
