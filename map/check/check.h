// SPDX-License-Identifier: MIT
// --check: one line per violation, none when the image is sound.
#pragma once

#include "usage.h"

struct MAP_OPTIONS;

// Everything --check finds in bytes: the comparison with the image that
// elf-merge writes for the modules, then, when bytes parsed into image
// (parse_faults empty, set indexed for image), the checks of the image
// itself, against the modules, against the regions and against the
// --sha256 digest; otherwise every one of parse_faults.
LINES run_checks(const MAP_OPTIONS& options, const std::vector<uint8_t>& bytes, const MAP_IMAGE& image,
                 const LINES& parse_faults, const MODULE_SET& set);

// size bytes at data against the image that elf-merge writes for the
// modules, byte for byte: one line naming the first difference (a header
// field, a program header's field, a note word, a byte of a segment or the
// file's length), none when they are the same. Needs no parsed image.
LINES compare_with_expected(const uint8_t* data, size_t size, const MODULE_SET& set);

// The checks run_checks makes of a parsed image. With modules given,
// segments are named by their modules and sections.
LINES check_image(const MAP_IMAGE& image, const MODULE_SET& set);
LINES check_against_modules(const MAP_IMAGE& image, const MODULE_SET& set);
// One line for each segment that lies wholly inside no region of its kind
// (where regions of that kind are given) and for each region over budget.
LINES check_regions(const MAP_IMAGE& image, const std::vector<REGION>& regions, const MODULE_SET& set);
