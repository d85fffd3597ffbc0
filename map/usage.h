// SPDX-License-Identifier: MIT
// Memory use by module, and by the memories that --region and --load-region
// name.
#pragma once

#include "modules.h"

// The bytes one module takes, or without modules those of one slot's
// segments (slots that share protection bits share a row).
struct USAGE_ROW {
    std::string slots;            // option letters; none for bits that no slot has
    const char* file = nullptr;   // null without modules
    int32_t pid = -1;             // -1: none, or more than one
    uint32_t prot = 0;            // without modules: the row's protection bits
    uint64_t code = 0;            // SHF_EXECINSTR
    uint64_t rodata = 0;          // SHF_ALLOC only
    uint64_t data = 0;            // SHF_WRITE with file bytes
    uint64_t bss = 0;             // SHT_NOBITS: zero-filled
    uint64_t total() const { return code + rodata + data + bss; }
};
// With modules, one row per module in command-line order; without, one
// row per slot in slot order, the Shared Data segment left out.
std::vector<USAGE_ROW> memory_usage(const MAP_IMAGE& image, const MODULE_SET& set);

// A run region holds segments by run address (p_vaddr, p_memsz bytes), a
// load region by load address (p_paddr, p_filesz bytes).
using REGION_KIND = ADDRESS_KIND;
struct REGION {
    std::string name;
    REGION_KIND kind;
    uint32_t start;
    uint32_t size;
};
const char* region_kind_name(REGION_KIND kind); // "run", "load"
// Reads NAME=START:SIZE, each number hexadecimal or decimal with a K or M
// suffix. Returns the line that says why the text is no region, none when
// region was set.
LINES parse_region(const std::string& text, REGION_KIND kind, REGION& region);
// The bytes of the PT_LOAD entries whose address of the region's kind lies
// in it.
uint64_t region_used(const MAP_IMAGE& image, const REGION& region);
// The bytes by which a region's use passes its size; 0 when it fits.
inline uint64_t region_overflow(uint64_t used, const REGION& region)
{
    return used > region.size ? used - region.size : 0;
}
