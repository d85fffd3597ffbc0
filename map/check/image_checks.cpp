// SPDX-License-Identifier: MIT
// --check: the image against the layout elf-merge writes and, when the
// modules are named, against what a loader must find in memory.
#include "check.h"

#include <cinttypes>
#include <cstring>

namespace {

// Adds one line only when the field differs, so a header with several wrong fields yields several
// lines; both values print in decimal.
void expect(LINES& out, const char* what, uint32_t value, uint32_t wanted)
{
    if (value != wanted)
        add(out, "%s is %" PRIu32 ", expected %" PRIu32, what, value, wanted);
}

// Bytes in the whole program header table: PHDR_SIZE for each entry, so 5 entries take 5 *
// PHDR_SIZE bytes.
uint32_t table_size(const MAP_IMAGE& image)
{
    return PHDR_SIZE * static_cast<uint32_t>(image.phdrs.size());
}

// Zero when the layout found no note entry, otherwise the note entry's p_filesz; it places the
// start of section data and fixes the Shared Data segment's expected file size.
uint32_t note_size(const MAP_IMAGE& image)
{
    return !image.layout.note_index ? 0 : image.phdrs[*image.layout.note_index].p_filesz;
}

void check_ident(const MAP_IMAGE& image, LINES& out)
{
    // Compares each of the EI_NIDENT identification bytes with ELF_IDENT and reports every
    // differing byte, not only the first.
    for (int i = 0; i < EI_NIDENT; ++i)
        if (image.ehdr.e_ident[i] != ELF_IDENT[i])
            add(out, "header: e_ident byte %d is 0x%02x, expected 0x%02x", i, image.ehdr.e_ident[i], ELF_IDENT[i]);
}

// The image carries no section headers, so e_shoff and every section-header size, count and index
// must be zero.
void check_header(const MAP_IMAGE& image, LINES& out)
{
    const Elf32_Ehdr& h = image.ehdr;
    check_ident(image, out);
    expect(out, "header: e_type", h.e_type, ET_EXEC);
    expect(out, "header: e_machine", h.e_machine, EM_ARM);
    expect(out, "header: e_version", h.e_version, EV_CURRENT);
    // Without a table, e_phoff 0 is how ELF says so.
    if (!(h.e_phnum == 0 && h.e_phoff == 0))
        expect(out, "header: e_phoff", h.e_phoff, EHDR_SIZE);
    expect(out, "header: e_shoff", h.e_shoff, 0);
    expect(out, "header: e_ehsize", h.e_ehsize, EHDR_SIZE);
    expect(out, "header: e_phentsize", h.e_phentsize, PHDR_SIZE);
    expect(out, "header: e_shentsize", h.e_shentsize, 0);
    expect(out, "header: e_shnum", h.e_shnum, 0);
    expect(out, "header: e_shstrndx", h.e_shstrndx, 0);
}

// Runs over every entry, system ones too; segment_end is 64-bit, so an end past 32 bits is seen
// rather than wrapped.
void check_sizes(const MAP_IMAGE& image, LINES& out)
{
    for (size_t i = 0; i < image.phdrs.size(); ++i) {
        const Elf32_Phdr& p = image.phdrs[i];
        if (p.p_filesz > p.p_memsz)
            add(out, "segment %zu: p_filesz 0x%" PRIx32 " exceeds p_memsz 0x%" PRIx32, i, p.p_filesz, p.p_memsz);
        // The end prints with nine hex digits so that a carry past 32 bits shows in the line.
        if (segment_end(p) > ADDRESS_SPACE_END)
            add(out, "segment %zu: [0x%08" PRIx32 ", 0x%09" PRIx64 ") ends beyond the 32-bit address space", i,
                p.p_vaddr, segment_end(p));
    }
}

// Called only for entries from first_section_entry on: each must be a readable PT_LOAD whose flags
// hold nothing beyond R, W, X and known slot bits.
void check_section_entry(const MAP_IMAGE& image, size_t i, LINES& out)
{
    const Elf32_Phdr& p = image.phdrs[i];
    // Without a note, note_size is zero and section data may start right after the table.
    const uint32_t data_start = EHDR_SIZE + table_size(image) + note_size(image);
    if (p.p_type != PT_LOAD)
        add(out, "segment %zu: p_type is %" PRIu32 ", expected 1 (PT_LOAD)", i, p.p_type);
    if ((p.p_flags & ~(PROT_BITS | PF_R | PF_W | PF_X)) != 0 || !(p.p_flags & PF_R))
        add(out, "segment %zu: p_flags 0x%08" PRIx32 " are not PF_R with slot bits", i, p.p_flags);
    if (!known_prot(p.p_flags & PROT_BITS))
        add(out, "segment %zu: protection bits 0x%08" PRIx32 " belong to no slot", i, p.p_flags & PROT_BITS);
    // A zero-fill entry (p_filesz 0) has no file bytes, so its p_offset is not checked.
    if (p.p_filesz != 0 && p.p_offset < data_start)
        add(out, "segment %zu: file bytes at 0x%" PRIx32 " lie before the section data (from 0x%" PRIx32 ")", i,
            p.p_offset, data_start);
}

// Section-built entries follow one another in memory, never overlapping.
void check_order(const MAP_IMAGE& image, LINES& out)
{
    // Each entry is compared only with the one before it; if first_section_entry is at or past the
    // last entry, nothing is checked. For example, 0x1000 with p_memsz 0x200 followed by 0x1100 is
    // an overlap, followed by 0x0F00 is out of order.
    for (size_t i = image.layout.first_section_entry + 1; i < image.phdrs.size(); ++i) {
        const Elf32_Phdr& prev = image.phdrs[i - 1];
        const Elf32_Phdr& p = image.phdrs[i];
        // A lower start is reported as out of order, and the overlap test runs only when it is not
        // lower, so one pair gives at most one line.
        if (p.p_vaddr < prev.p_vaddr)
            add(out, "segment %zu at 0x%08" PRIx32 " is out of address order: segment %zu starts at 0x%08" PRIx32,
                i, p.p_vaddr, i - 1, prev.p_vaddr);
        else if (p.p_vaddr < segment_end(prev))
            add(out, "segment %zu [0x%08" PRIx32 ", 0x%08" PRIx64 ") overlaps segment %zu [0x%08" PRIx32
                     ", 0x%08" PRIx64 ")",
                i, p.p_vaddr, segment_end(p), i - 1, prev.p_vaddr, segment_end(prev));
    }
}

// The Shared Data segment as every --check line names it.
std::string shared_data_label(const MAP_IMAGE& image, const MODULE_SET& set)
{
    // Dereferences sd_index, so it must only be called for an image with system entries;
    // check_image calls it only when layout.system is set.
    return segment_label(image, *image.layout.sd_index, set);
}

void check_clear_of_shared_data(const MAP_IMAGE& image, const MODULE_SET& set, LINES& out)
{
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    for (size_t i = image.layout.first_section_entry; i < image.phdrs.size(); ++i) {
        const Elf32_Phdr& p = image.phdrs[i];
        // Half-open ranges meet when each starts before the other ends; entries with p_memsz 0
        // occupy no memory and are skipped.
        if (p.p_memsz != 0 && p.p_vaddr < segment_end(sd) && sd.p_vaddr < segment_end(p))
            add(out, "segment %zu [0x%08" PRIx32 ", 0x%08" PRIx64 ") overlaps %s [0x%08" PRIx32 ", 0x%08" PRIx64 ")",
                i, p.p_vaddr, segment_end(p), shared_data_label(image, set).c_str(), sd.p_vaddr, segment_end(sd));
    }
}

// Entry 0 is taken as the PT_PHDR entry: it must cover exactly the table, right after the header,
// mapped at the Shared Data address.
void check_phdr_entry(const MAP_IMAGE& image, LINES& out)
{
    const Elf32_Phdr& p = image.phdrs[0];
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    expect(out, "PT_PHDR entry: p_offset", p.p_offset, EHDR_SIZE);
    expect(out, "PT_PHDR entry: p_filesz (the whole table)", p.p_filesz, table_size(image));
    expect(out, "PT_PHDR entry: p_memsz (the whole table)", p.p_memsz, table_size(image));
    expect(out, "PT_PHDR entry: p_vaddr (the Shared Data address)", p.p_vaddr, sd.p_vaddr);
    expect(out, "PT_PHDR entry: p_paddr", p.p_paddr, p.p_vaddr);
    // Starts at 1 because entry 0 is the expected PT_PHDR; any other is reported as extra.
    for (size_t i = 1; i < image.phdrs.size(); ++i)
        if (image.phdrs[i].p_type == PT_PHDR)
            add(out, "segment %zu: a second PT_PHDR entry", i);
}

void check_note_entry(const MAP_IMAGE& image, LINES& out)
{
    const Elf32_Phdr& p = image.phdrs[*image.layout.note_index];
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    // The note follows the table in the file and in memory alike, so both its offset and its
    // address are the table's start plus table_size.
    expect(out, "PT_NOTE entry: p_offset (right after the table)", p.p_offset, EHDR_SIZE + table_size(image));
    expect(out, "PT_NOTE entry: p_vaddr (right after the table)", p.p_vaddr, sd.p_vaddr + table_size(image));
    expect(out, "PT_NOTE entry: p_paddr", p.p_paddr, p.p_vaddr);
    expect(out, "PT_NOTE entry: p_memsz", p.p_memsz, p.p_filesz);
}

// The Shared Data segment's file bytes are the table and then the note.
void check_shared_data(const MAP_IMAGE& image, const MODULE_SET& set, LINES& out)
{
    const Elf32_Phdr& sd = image.phdrs[*image.layout.sd_index];
    const std::string name = shared_data_label(image, set) + ": ";
    expect(out, (name + "p_offset (the table)").c_str(), sd.p_offset, EHDR_SIZE);
    expect(out, (name + "p_filesz (table and note)").c_str(), sd.p_filesz, table_size(image) + note_size(image));
    expect(out, (name + "p_paddr").c_str(), sd.p_paddr, sd.p_vaddr);
    expect(out, (name + "p_align").c_str(), sd.p_align, SD_ALIGN);
    // p_align must equal SD_ALIGN and the address must be a multiple of it; any remainder is
    // reported.
    if (sd.p_vaddr % SD_ALIGN != 0)
        add(out, "%saddress 0x%08" PRIx32 " is not 0x%" PRIx32 " aligned", name.c_str(), sd.p_vaddr, SD_ALIGN);
    // Every system entry, those before first_section_entry, must carry exactly SYSTEM_PROT.
    for (size_t i = 0; i < image.layout.first_section_entry; ++i)
        if (image.phdrs[i].p_flags != SYSTEM_PROT)
            add(out, "%s: p_flags 0x%08" PRIx32 ", expected 0x%08" PRIx32 " for a system entry",
                segment_label(image, i, set).c_str(), image.phdrs[i].p_flags, SYSTEM_PROT);
}

// A loader stores every PT_LOAD entry's file bytes at its load address;
// elf-merge refuses an image where two of them share a byte.
void check_load_ranges(const MAP_IMAGE& image, const MODULE_SET& set, LINES& out)
{
    // Load ranges sorted by start; first_load_overlap gives an index whose range meets the next
    // one, or SIZE_MAX, so only one overlapping pair is reported.
    const std::vector<LOAD_RANGE> ranges = sorted_load_ranges(image.phdrs);
    for (const LOAD_RANGE& r : ranges)
        if (r.end > ADDRESS_SPACE_END)
            add(out, "%s: load range [0x%08" PRIx32 ", 0x%09" PRIx64 ") ends beyond the 32-bit address space",
                segment_label(image, r.entry, set).c_str(), r.start, r.end);
    const size_t i = first_load_overlap(ranges);
    if (i == SIZE_MAX)
        return;
    const LOAD_RANGE& a = ranges[i];
    const LOAD_RANGE& b = ranges[i + 1];
    add(out, "%s: load range [0x%08" PRIx32 ", 0x%08" PRIx64 ") overlaps that of %s [0x%08" PRIx32 ", 0x%08" PRIx64 ")",
        segment_label(image, b.entry, set).c_str(), b.start, b.end, segment_label(image, a.entry, set).c_str(),
        a.start, a.end);
}

} // namespace

// Layout checks run first for any image; the system checks run only when layout.system is set,
// because they dereference sd_index.
LINES check_image(const MAP_IMAGE& image, const MODULE_SET& set)
{
    LINES out;
    check_header(image, out);
    // 0xFFFF is PN_XNUM: readers look for the count in a section header.
    if (image.ehdr.e_phnum == PN_XNUM)
        add(out, "header: e_phnum is 65535 (PN_XNUM); at most 65534 program headers fit");
    check_sizes(image, out);
    // Section-entry rules start at first_section_entry; earlier system entries are held to the
    // Shared Data rules instead.
    for (size_t i = image.layout.first_section_entry; i < image.phdrs.size(); ++i)
        check_section_entry(image, i, out);
    check_order(image, out);
    check_load_ranges(image, set, out);
    if (image.layout.system) {
        check_clear_of_shared_data(image, set, out);
        check_phdr_entry(image, out);
        // note_index is optional, so the note entry is checked only when the layout found one.
        if (image.layout.note_index)
            check_note_entry(image, out);
        check_shared_data(image, set, out);
    }
    return out;
}
