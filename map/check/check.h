// SPDX-License-Identifier: MIT
// Checks: one line per violation, empty when the image is sound.
#pragma once

#include "usage.h"

// With modules given, segments are named by their modules and sections.
LINES check_image(const MAP_IMAGE& image, const MODULE_SET& set);
LINES check_against_modules(const MAP_IMAGE& image, const MODULE_SET& set);
// size bytes at data against the image that elf-merge writes for the
// modules, byte for byte: one line naming the first difference (a header
// field, a program header's field, a note word, a byte of a segment or the
// file's length), none when they are the same. Needs no parsed image.
LINES compare_with_expected(const uint8_t* data, size_t size, const MODULE_SET& set);


// One line for each segment that lies wholly inside no region of its kind
// (where regions of that kind are given) and for each region over budget.
LINES check_regions(const MAP_IMAGE& image, const std::vector<REGION>& regions,
                                       const MODULE_SET& set);
