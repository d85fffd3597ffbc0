// SPDX-License-Identifier: MIT
// The default report, as plain text or as one JSON document: header, mode,
// Shared Data segment, the modules that the note describes, the segment
// table, a summary, memory use by module and by region, and the image's
// digest. Both writers read one record, built first from the image, the
// modules and the regions.
#include "json.h"
#include "reports.h"

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <span>

namespace {

// ---------------------------------------------------------------------------
// The record. A segment's sections stay in the module set, a span each: a
// million of them are read from there as the report is written, not copied.

// A table in the Shared Data segment, placed from the segment's start.
struct PLACE {
    uint32_t offset;
    uint32_t size;
};

struct SHARED_DATA {
    uint32_t address;
    uint32_t memory_size;
    uint32_t file_size;
    PLACE table;
    std::optional<PLACE> note;
};

// A module of the note, and the file behind it (null without modules).
struct DESCRIBED_MODULE {
    const AUX_GROUP* group;
    const char* file;
};

struct SEGMENT_ROW {
    size_t index;
    const Elf32_Phdr* header;
    SEGMENT_OWNER owner;
    std::span<const SECTION_REF> sections;
};

struct REGION_USE {
    const REGION* region;
    uint64_t used;
    uint64_t overflow; // by which the use passes the size; 0 when it fits
};

struct MAP_REPORT {
    const std::string& path;
    const MAP_IMAGE& image;
    const MODULE_SET& set;
    MAP_MODE mode;
    std::optional<SHARED_DATA> shared_data; // none without the system entries
    std::vector<DESCRIBED_MODULE> modules;
    std::vector<SEGMENT_ROW> segments;
    LOAD_TOTALS loaded;
    std::vector<MAP_GAP> gaps;
    std::vector<USAGE_ROW> usage;
    std::vector<REGION_USE> regions;
    std::string sha256;
};

PLACE place_in(const Elf32_Phdr& p, const Elf32_Phdr& sd)
{
    return {p.p_vaddr - sd.p_vaddr, p.p_filesz};
}

std::optional<SHARED_DATA> shared_data_of(const MAP_IMAGE& image)
{
    if (!image.layout.system)
        return std::nullopt;
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    SHARED_DATA d{sd.p_vaddr, sd.p_memsz, sd.p_filesz, place_in(image.phdrs[0], sd), std::nullopt};
    if (image.layout.note_index)
        d.note = place_in(image.phdrs[*image.layout.note_index], sd);
    return d;
}

std::vector<DESCRIBED_MODULE> described_modules(const MAP_IMAGE& image, const MODULE_SET& set)
{
    std::vector<DESCRIBED_MODULE> modules;
    for (size_t g = 0; g < image.groups.size(); ++g)
        modules.push_back({&image.groups[g], described_file(set, g)});
    return modules;
}

std::vector<SEGMENT_ROW> segment_rows(const MAP_IMAGE& image, const MODULE_SET& set)
{
    std::vector<SEGMENT_ROW> rows;
    rows.reserve(image.phdrs.size());
    for (size_t i = 0; i < image.phdrs.size(); ++i)
        rows.push_back({i, &image.phdrs[i], segment_owner(image, i, set), sections_in(image, i, set)});
    return rows;
}

std::vector<REGION_USE> region_uses(const MAP_IMAGE& image, const std::vector<REGION>& regions)
{
    std::vector<REGION_USE> uses;
    for (const REGION& r : regions) {
        const uint64_t used = region_used(image, r);
        uses.push_back({&r, used, used > r.size ? used - r.size : 0});
    }
    return uses;
}

MAP_REPORT build_report(const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set,
                        const std::vector<REGION>& regions)
{
    return {path,
            image,
            set,
            resolved_mode(image, set),
            shared_data_of(image),
            described_modules(image, set),
            segment_rows(image, set),
            load_totals(image),
            memory_gaps(image),
            memory_usage(image, set),
            region_uses(image, regions),
            sha256_hex(image.bytes, image.size)};
}

// ---------------------------------------------------------------------------
// The text. Names in the rows below go through printable(): they come from
// the command line and from untrusted modules, and each row stays one line.

std::string type_text(uint32_t p_type)
{
    const char* name = segment_type_name(p_type);
    return name ? name : format("0x%" PRIx32, p_type);
}

void write_header(std::ostream& out, const MAP_REPORT& r)
{
    out << format("Image: %s (%" PRIu32 " bytes)\n", printable(r.path).c_str(), r.image.size);
    out << format("Header: entry 0x%08" PRIx32 ", flags 0x%08" PRIx32 ", %zu program headers\n",
                  r.image.ehdr.e_entry, r.image.ehdr.e_flags, r.image.phdrs.size());
    out << format("Mode: %s\n", mode_name(r.mode));
}

void write_shared_data(std::ostream& out, const MAP_REPORT& r)
{
    if (!r.shared_data) {
        out << "Shared Data segment: none\n";
        return;
    }
    const SHARED_DATA& sd = *r.shared_data;
    out << format("Shared Data segment: address 0x%08" PRIx32 ", memory size 0x%" PRIx32 ", file size 0x%" PRIx32 "\n",
                  sd.address, sd.memory_size, sd.file_size);
    out << format("  program header table at +0x%" PRIx32 ", 0x%" PRIx32 " bytes\n", sd.table.offset, sd.table.size);
    if (!sd.note) {
        out << "  note: none\n";
        return;
    }
    out << format("  note at +0x%" PRIx32 ", 0x%" PRIx32 " bytes\n", sd.note->offset, sd.note->size);
}

// A value's column in the table of described modules: its text, then the
// room to the next column.
std::string note_cell(const NOTE_FIELD& f, int64_t value)
{
    switch (f.kind) {
    case NOTE_VALUE::pid:
        return format("%-4" PRId64 " ", value);
    case NOTE_VALUE::number:
        return format("%-11" PRId64 "  ", value);
    case NOTE_VALUE::address:
    case NOTE_VALUE::size:
        break;
    }
    return format("0x%08" PRIx64 "  ", value);
}

void write_modules(std::ostream& out, const MAP_REPORT& r)
{
    if (!r.shared_data)
        return;
    out << format("Modules described by the note: %zu\n", r.modules.size());
    if (r.modules.empty())
        return;
    std::string heading = "  ";
    for (const NOTE_FIELD& f : note_fields)
        append_padded(heading, f.heading, note_cell(f, 0).size());
    out << heading << "file\n";
    for (const DESCRIBED_MODULE& m : r.modules) {
        std::string line = "  ";
        for (const NOTE_FIELD& f : note_fields)
            line += note_cell(f, note_value(*m.group, f));
        out << line << (m.file ? printable(m.file) : "-") << "\n";
    }
}

// Left-justifies what line holds from start on in width columns.
void pad_from(std::string& line, size_t start, size_t width)
{
    if (line.size() < start + width)
        line.append(start + width - line.size(), ' ');
}

// "m.elf section 2 .data", with "-" for a section without a name.
void append_elf_section(std::string& lines, const std::string& file, const SECTION_REF& s)
{
    lines += file;
    lines += " section ";
    append_decimal(lines, s.handle->index);
    lines += ' ';
    if (s.name.empty())
        lines += '-';
    else
        append_printable(lines, s.name);
}

// One line per section, as "       %s section %u %s  0x%08x  0x%x%s" would
// print it; a segment may hold thousands, so the lines are built by hand.
void append_sections(std::string& lines, const SEGMENT_ROW& row)
{
    const ELF_DESC* module = nullptr;
    std::string file;
    for (const SECTION_REF& s : row.sections) {
        const SHDR_HANDLE& h = *s.handle;
        if (h.desc != module)
            module = h.desc, file = printable(module->name);
        lines += "       ";
        if (raw_image(s))
            append_printable(lines, section_label(s));
        else
            append_elf_section(lines, file, s);
        lines += "  0x";
        append_hex(lines, h.sh_addr, 8);
        lines += "  0x";
        append_hex(lines, h.sh_size);
        lines += h.nobits ? " (zero-filled)\n" : "\n";
    }
}

// "  %-4zu %-8s 0x%08x-0x%08llx  0x%08x  0x%08x  0x%08x  0x%08x  %s   0x%08x  %s"
void append_segment(std::string& line, const SEGMENT_ROW& row)
{
    const Elf32_Phdr& p = *row.header;
    line += "  ";
    size_t start = line.size();
    append_decimal(line, row.index);
    pad_from(line, start, 4);
    line += ' ';
    start = line.size();
    line += type_text(p.p_type);
    pad_from(line, start, 8);
    line += ' ';
    const uint32_t fields[] = {p.p_paddr, p.p_offset, p.p_filesz, p.p_memsz};
    line += "0x";
    append_hex(line, p.p_vaddr, 8);
    line += "-0x";
    append_hex(line, segment_end(p), 8);
    for (const uint32_t field : fields) {
        line += "  0x";
        append_hex(line, field, 8);
    }
    line += "  ";
    line += permissions(p.p_flags);
    line += "   0x";
    append_hex(line, p.p_flags & PROT_BITS, 8);
    line += "  ";
    line += row.owner.system ? "system" : row.owner.letters;
    line += '\n';
}

void write_segments(std::ostream& out, const MAP_REPORT& r)
{
    out << format("Segments: %zu\n", r.segments.size());
    out << "  #    type     virtual range          physical    offset      file size   mem size    perm  "
           "prot        slots\n";
    std::string lines;
    for (const SEGMENT_ROW& row : r.segments) {
        append_segment(lines, row);
        append_sections(lines, row);
        // Written a piece at a time: the table of a million sections is
        // never held whole.
        if (lines.size() >= 65536 || &row == &r.segments.back()) {
            out << lines;
            lines.clear();
        }
    }
}

void write_summary(std::ostream& out, const MAP_REPORT& r)
{
    const LOAD_TOTALS& t = r.loaded;
    out << format("Loaded: %zu PT_LOAD segments, 0x%" PRIx64 " bytes from the file, 0x%" PRIx64 " bytes of memory\n",
                  t.segments, t.file_bytes, t.memory_bytes);
    out << format("Gaps: %zu\n", r.gaps.size());
    for (const MAP_GAP& g : r.gaps)
        out << format("  0x%08" PRIx32 "-0x%08" PRIx64 "  0x%" PRIx64 " bytes\n", g.start, g.end, g.end - g.start);
}

// A row's option letters, or the protection bits that no slot has.
std::string row_name(const USAGE_ROW& row)
{
    return row.slots.empty() ? format("0x%08" PRIx32, row.prot) : row.slots;
}

// Sizes in decimal, as a linker's memory report gives them.
void write_usage(std::ostream& out, const MAP_REPORT& report)
{
    const bool given = report.set.given;
    out << format("Memory use by %s: %zu\n", given ? "module" : "slot", report.usage.size());
    if (report.usage.empty())
        return;
    int width = 4;
    for (const USAGE_ROW& row : report.usage)
        width = std::max(width, static_cast<int>(row_name(row).size()));
    out << format("  %-*s  pid  code        rodata      data        bss         total%s\n", width, "slot",
                  given ? "       file" : "");
    for (const USAGE_ROW& r : report.usage) {
        const std::string row = format("  %-*s  %-3s  %-10" PRIu64 "  %-10" PRIu64 "  %-10" PRIu64 "  %-10" PRIu64
                                       "  %-10" PRIu64,
                                       width, row_name(r).c_str(), r.pid < 0 ? "-" : std::to_string(r.pid).c_str(),
                                       r.code, r.rodata, r.data, r.bss, r.total());
        out << (r.file ? row + "  " + printable(r.file) : row.substr(0, row.find_last_not_of(' ') + 1)) << "\n";
    }
}

// Used of size as a percentage with two decimals, rounded down.
std::string percentage(uint64_t used, uint32_t size)
{
    const uint64_t hundredths = used * 10000 / size;
    return format("%" PRIu64 ".%02" PRIu64 "%%", hundredths / 100, hundredths % 100);
}

void write_regions(std::ostream& out, const MAP_REPORT& report)
{
    if (report.regions.empty())
        return;
    int width = 6;
    for (const REGION_USE& u : report.regions)
        width = std::max(width, static_cast<int>(printable(u.region->name).size()));
    out << format("Memory regions: %zu\n", report.regions.size());
    out << format("  %-*s  kind  start       used        size        used %%\n", width, "region");
    for (const REGION_USE& u : report.regions) {
        const REGION& r = *u.region;
        // Marked as a linker's memory report marks it, --check or not.
        out << format("  %-*s  %-4s  0x%08" PRIx32 "  %-10" PRIu64 "  %-10" PRIu32 "  %s%s\n", width,
                      printable(r.name).c_str(), region_kind_name(r.kind), r.start, u.used, r.size,
                      percentage(u.used, r.size).c_str(),
                      u.overflow ? format("  overflowed by %" PRIu64 " bytes", u.overflow).c_str() : "");
    }
}

// ---------------------------------------------------------------------------
// The JSON document, in the documented field order, each part under its key.

void write_header(WRITER& w, const MAP_IMAGE& image)
{
    const OBJECT header(w, "header");
    field(w, "entry", image.ehdr.e_entry);
    field(w, "flags", image.ehdr.e_flags);
    field(w, "phnum", image.ehdr.e_phnum);
}

void write_place(WRITER& w, std::string_view name, const PLACE& p)
{
    const OBJECT place(w, name);
    field(w, "offset", p.offset);
    field(w, "size", p.size);
}

void write_shared_data(WRITER& w, const MAP_REPORT& r)
{
    if (!r.shared_data)
        return field(w, "shared_data", std::nullopt);
    const SHARED_DATA& sd = *r.shared_data;
    const OBJECT shared_data(w, "shared_data");
    field(w, "address", sd.address);
    field(w, "memory_size", sd.memory_size);
    field(w, "file_size", sd.file_size);
    write_place(w, "table", sd.table);
    if (!sd.note)
        field(w, "note", std::nullopt);
    else
        write_place(w, "note", *sd.note);
}

void write_modules(WRITER& w, const MAP_REPORT& r)
{
    const ARRAY modules(w, "modules");
    for (const DESCRIBED_MODULE& m : r.modules) {
        const OBJECT group(w);
        for (const NOTE_FIELD& f : note_fields)
            field(w, f.key, note_value(*m.group, f));
        field(w, "file", name_of(m.file));
    }
}

void write_sections(WRITER& w, const SEGMENT_ROW& row, const MODULE_SET& set)
{
    const ARRAY sections(w, "sections");
    const ELF_DESC* module = nullptr;
    ESCAPED file; // the module's name, escaped once per run of its sections
    for (const SECTION_REF& s : row.sections) {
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

void write_segment(WRITER& w, const SEGMENT_ROW& row, const MAP_REPORT& r)
{
    const Elf32_Phdr& p = *row.header;
    const OBJECT segment(w);
    field(w, "index", row.index);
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
    write_slots(w, row.owner.letters, row.owner.system);
    write_sections(w, row, r.set);
    field(w, "sha256", std::string_view(segment_sha256(r.image, row.index)));
}

void write_segments(WRITER& w, const MAP_REPORT& r)
{
    const ARRAY segments(w, "segments");
    for (const SEGMENT_ROW& row : r.segments)
        write_segment(w, row, r);
}

void write_gaps(WRITER& w, const MAP_REPORT& r)
{
    const ARRAY gaps(w, "gaps");
    for (const MAP_GAP& g : r.gaps) {
        const OBJECT gap(w);
        field(w, "start", g.start);
        field(w, "end", g.end);
        field(w, "size", g.end - g.start);
    }
}

void write_usage(WRITER& w, const MAP_REPORT& report)
{
    const ARRAY usage(w, "usage");
    for (const USAGE_ROW& r : report.usage) {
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

void write_regions(WRITER& w, const MAP_REPORT& report)
{
    const ARRAY regions(w, "regions");
    for (const REGION_USE& u : report.regions) {
        const REGION& r = *u.region;
        const OBJECT region(w);
        field(w, "name", std::string_view(r.name));
        field(w, "kind", region_kind_name(r.kind));
        field(w, "start", r.start);
        field(w, "size", r.size);
        field(w, "used", u.used);
        field(w, "overflow", u.overflow);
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

void write_text_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set,
                       const std::vector<REGION>& regions)
{
    const MAP_REPORT r = build_report(path, image, set, regions);
    write_header(out, r);
    write_shared_data(out, r);
    write_modules(out, r);
    write_segments(out, r);
    write_summary(out, r);
    write_usage(out, r);
    write_regions(out, r);
    out << "SHA-256 of the image: " << r.sha256 << "\n";
}

void write_json_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set,
                       const std::vector<REGION>& regions)
{
    const MAP_REPORT r = build_report(path, image, set, regions);
    write_document<OBJECT>(out, [&](WRITER& w) {
        field(w, "schema", JSON_SCHEMA);
        field(w, "image", std::string_view(r.path));
        field(w, "file_size", image.size);
        write_header(w, image);
        field(w, "mode", mode_name(r.mode));
        write_shared_data(w, r);
        write_modules(w, r);
        write_segments(w, r);
        write_totals(w, "loaded", r.loaded);
        write_gaps(w, r);
        write_usage(w, r);
        write_regions(w, r);
        field(w, "sha256", std::string_view(r.sha256));
    });
}
