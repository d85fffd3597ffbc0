// SPDX-License-Identifier: MIT
// Debugging: an image holds neither section headers nor symbols, so its
// modules' own symbols are placed in the sections the image holds.
#pragma once

#include "modules.h"
#include "source_lines.h"

#include <ostream>

// A FUNC or OBJECT symbol of a module, in one of the image's sections.
struct SYMBOL_ENTRY {
    MODULE_SYMBOL symbol;
    const SECTION_REF* section;
    size_t module;    // the module's place on the command line
    uint32_t modules; // how many modules define the name
};
// Every such symbol of the modules, by address, then module, then name;
// none without modules.
std::vector<SYMBOL_ENTRY> module_symbols(const MODULE_SET& set);
const char* symbol_type_name(uint8_t st_info); // "FUNC", "OBJECT"
std::string symbol_binding_name(uint8_t st_info); // "LOCAL", "GLOBAL", "WEAK", else the number

// --gdb: why a module cannot be named in a GDB command file (its path
// holds a newline), as one line; none when all can.
LINES gdb_refusal(const MODULE_SET& set);
// Commands that load every ELF module's symbols at its own addresses, with
// comments on the raw images and on the names that several modules define.
void write_gdb_commands(std::ostream& out, const std::string& path, const MODULE_SET& set,
                        const std::vector<SYMBOL_ENTRY>& symbols);

// The image with a section header per collected section (module:section,
// in address order), the Shared Data segment's table and note, and every
// module's symbols as written, the tables after the image's last byte. A
// file past 4 GiB, which ELF32 offsets cannot reach, ends the run naming path.
void write_debug_elf(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set);

// What one PT_LOAD entry holds at an address: whether it is the entry's run
// address, load address or both, and with modules the section and the
// nearest symbol at or below it.
struct ADDRESS_PLACE {
    uint32_t address;
    size_t segment = SIZE_MAX; // SIZE_MAX: no PT_LOAD entry holds the address
    bool run = false, load = false;
    uint32_t run_address = 0; // where the byte stored at a load address runs
    const SECTION_REF* section = nullptr;
    const SYMBOL_ENTRY* symbol = nullptr;
    SOURCE_PLACE source = {}; // with modules, for an address in an ELF module's section
};
// One place per PT_LOAD entry that holds address, in table order; a single
// place without a segment where none does.
std::vector<ADDRESS_PLACE> places_of(uint32_t address, const MAP_IMAGE& image, const MODULE_SET& set,
                                     const std::vector<SYMBOL_ENTRY>& symbols);
// Adds to each place in an ELF module's section where the module's DWARF
// puts its run address.
void add_source_places(std::vector<ADDRESS_PLACE>& places, const LINE_INDEX& lines);
// Every ELF module's DWARF, read once through the module set; none without
// modules.
LINE_INDEX module_lines(const MODULE_SET& set);
// " at FILE:LINE:COLUMN, inlined into F at FILE:LINE:COLUMN, ..." after the
// innermost function, or " no line information (...)"; empty when the
// place was not looked up or the DWARF covers no code there.
std::string source_text(const SOURCE_PLACE& source, const SYMBOL_ENTRY* symbol);
// "section 3 (.data)" shortened to ".data", or "section 3" without a name.
std::string section_name_text(const SECTION_REF& s);
// One line of --where, without its newline.
std::string where_line(const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set);
// One place as a JSON object on a line of its own (JSON Lines).
void write_where_json_line(std::ostream& out, const ADDRESS_PLACE& p, const MAP_IMAGE& image, const MODULE_SET& set);
void write_where_text(std::ostream& out, const std::vector<ADDRESS_PLACE>& places, const MAP_IMAGE& image,
                      const MODULE_SET& set);
void write_where_json(std::ostream& out, const std::vector<ADDRESS_PLACE>& places, const MAP_IMAGE& image,
                      const MODULE_SET& set);
void write_symbols_text(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols);
void write_symbols_json(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols);
