// SPDX-License-Identifier: MIT
// The reports of one image (the map as text or JSON, the picture) and of
// what changed from one image to another (--diff).
#pragma once

#include "usage.h"

#include <optional>
#include <ostream>

void write_text_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image,
                       const MODULE_SET& set, const std::vector<REGION>& regions = {});
void write_json_report(std::ostream& out, const std::string& path, const MAP_IMAGE& image,
                       const MODULE_SET& set, const std::vector<REGION>& regions = {});
// --svg: the address space as a self-contained SVG picture.
void write_svg(std::ostream& out, const std::string& path, const MAP_IMAGE& image, const MODULE_SET& set);


// ---------------------------------------------------------------------------
// --diff: what changed from one image to another.

// One field that differs; a side where the field does not exist holds no
// value.
struct FIELD_CHANGE {
    std::string field;
    VALUE_STYLE style;
    std::optional<int64_t> before, after;
};

enum class CHANGE { added, removed, changed };

// A module of the note, matched by pid.
struct GROUP_CHANGE {
    CHANGE kind;
    uint32_t pid;
    const char* file; // the module file behind the new group, or null
    std::vector<FIELD_CHANGE> fields;
};

// A section-built segment, matched by protection bits and address.
struct SEGMENT_CHANGE {
    CHANGE kind;
    size_t before = SIZE_MAX, after = SIZE_MAX; // index in each image
    uint32_t address = 0;                       // run address, new where there is one
    std::string label;                          // "segment 9 (section 3 (.data) of m.elf)"
    std::vector<FIELD_CHANGE> fields;
    uint64_t differing_bytes = 0; // for an unchanged layout
    uint32_t first_difference = 0;
};

struct IMAGE_DIFF {
    bool identical = false;
    std::vector<FIELD_CHANGE> header;
    std::string mode_before, mode_after;
    std::vector<FIELD_CHANGE> shared_data;
    std::vector<GROUP_CHANGE> note;
    std::vector<SEGMENT_CHANGE> segments;
    // The first differing file offset, where the files differ and nothing
    // above says how.
    std::optional<uint32_t> other_difference;
    LOAD_TOTALS loaded_before, loaded_after;
};

// The modules, given, are those of the new image and name its segments.
IMAGE_DIFF diff_images(const MAP_IMAGE& before, const MAP_IMAGE& after, const MODULE_SET& set);
// Nothing for identical images, as diff(1).
void write_diff_text(std::ostream& out, const IMAGE_DIFF& diff);
void write_diff_json(std::ostream& out, const std::string& before_path, const std::string& after_path,
                     const IMAGE_DIFF& diff);
