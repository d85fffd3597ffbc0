// SPDX-License-Identifier: MIT
// --json of --where, --symbols and --diff: each as one JSON document, in the
// documented field order.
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

// ---------------------------------------------------------------------------
// --where and --symbols: a list, an object per line of the text.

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
        field(w, "old_index", known_if(c.before != SIZE_MAX, c.before));
        field(w, "new_index", known_if(c.after != SIZE_MAX, c.after));
        field(w, "label", std::string_view(c.label));
        write_field_changes(w, "fields", c.fields);
        field(w, "differing_bytes", c.differing_bytes);
        field(w, "first_difference", known_if(c.differing_bytes != 0, c.first_difference));
    }
}

void write_mode_change(WRITER& w, const IMAGE_DIFF& d)
{
    if (d.mode_before == d.mode_after)
        return field(w, "mode", std::nullopt);
    const OBJECT mode(w, "mode");
    field(w, "old", std::string_view(d.mode_before));
    field(w, "new", std::string_view(d.mode_after));
}

} // namespace

void write_diff_json(std::ostream& out, const std::string& before_path, const std::string& after_path,
                     const IMAGE_DIFF& d)
{
    write_document<OBJECT>(out, [&](WRITER& w) {
        field(w, "schema", JSON_SCHEMA);
        field(w, "old", std::string_view(before_path));
        field(w, "new", std::string_view(after_path));
        field(w, "identical", d.identical);
        write_field_changes(w, "header", d.header);
        write_mode_change(w, d);
        write_field_changes(w, "shared_data", d.shared_data);
        write_note_changes(w, d);
        write_segment_changes(w, d);
        field(w, "other_difference", d.other_difference);
        const OBJECT loaded(w, "loaded");
        write_totals(w, "old", d.loaded_before);
        write_totals(w, "new", d.loaded_after);
    });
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

void write_symbols_json(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols)
{
    write_document<ARRAY>(out, [&](WRITER& w) {
        for (const SYMBOL_ENTRY& e : symbols)
            write_symbol(w, e);
    });
}
