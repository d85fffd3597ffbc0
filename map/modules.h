// SPDX-License-Identifier: MIT
// Modules named after "--": elf-merge's own command line, read into the
// module set's own run and composed into the image elf-merge writes for them.
#pragma once

#include "image.h"
#include "text.h"

#include <span>
#include <string_view>

// One collected section, with its name.
struct SECTION_REF {
    const SHDR_HANDLE* handle; // in the expected image's section list
    std::string_view name;     // empty where the module has no usable name table
};

struct MODULE_SET {
    bool given = false;
    RUN run;                    // elf-merge's run of the modules, as read
    MERGED_IMAGE expected;      // what elf-merge writes for the modules
    std::vector<SECTION_REF> sections; // in address order
    std::vector<uint32_t> load_addresses; // where each of them is stored, in the same order
    std::vector<std::vector<char>> name_tables; // each module's section names
    // The sections inside each program header of the image the set was
    // indexed for.
    std::vector<std::span<const SECTION_REF>> held;
};

// Reads elf-merge's module options (args exclude the program name) into
// the set's run, reads every module and composes their image; a module that cannot be
// read, or modules that elf-merge refuses to merge, end the process with
// elf-merge's own message. Returns the line of a fault of the options,
// none on success.
LINES load_modules(const std::vector<std::string>& args, MODULE_SET& set);
// Finds the sections of set inside each program header of image: the list
// is in address order, so a binary search per segment.
void index_sections(MODULE_SET& set, const MAP_IMAGE& image);
void release_modules(MODULE_SET& set);

// Whose a segment is: the system's, or the option letters of its slots.
struct SEGMENT_OWNER {
    bool system = false;
    std::string letters;
};
// With modules given, the letters its modules were named with; else every
// letter whose slot has its protection bits.
SEGMENT_OWNER segment_owner(const MAP_IMAGE& image, size_t index, const MODULE_SET& set);
// "slot k", "slots uvEanWLKNbCxyPp" or "system".
std::string owner_text(const SEGMENT_OWNER& owner);

// Mode resolved by the module options where they are given.
MAP_MODE resolved_mode(const MAP_IMAGE& image, const MODULE_SET& set);

// The collected sections that lie inside entry index of the image.
std::span<const SECTION_REF> sections_in(const MAP_IMAGE& image, size_t index, const MODULE_SET& set);
// The collected section that holds run address addr, or null.
const SECTION_REF* section_at(const MODULE_SET& set, uint32_t addr);
// Where the section's module stores it: its load address.
uint32_t section_load_address(const MODULE_SET& set, const SECTION_REF& s);
// "section 2 (.data) of m.elf", or "raw image ka1.bin"
std::string section_label(const SECTION_REF& s);
void append_section_label(std::string& out, const SECTION_REF& s);
// Whether the section is a raw image, which is its one section.
bool raw_image(const SECTION_REF& s);
// "segment 4", followed by the first section it holds when modules are
// given; "segment 2 (Shared Data segment)".
std::string segment_label(const MAP_IMAGE& image, size_t index, const MODULE_SET& set);
// The option letter a module was given with.
char module_letter(const ELF_DESC& m);

// The module file that the note's group g describes, or null without modules.
const char* described_file(const MODULE_SET& set, size_t g);
