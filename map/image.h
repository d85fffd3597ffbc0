// SPDX-License-Identifier: MIT
// An image that elf-merge wrote, read back from its bytes: its records, its
// layout and mode, and what its PT_LOAD entries load.
#pragma once

#include "elf-merge.h"
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class MAP_MODE { plain, kernel, resource_manager, kernel_or_rm };

// An image read from its bytes. Records are copies in host order; the buffer
// itself is borrowed and must outlive the record.
struct MAP_IMAGE {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    Elf32_Ehdr ehdr{};
    std::vector<Elf32_Phdr> phdrs;
    IMAGE_LAYOUT layout;       // as found; data_start stays 0, the checks work it out
    std::vector<AUX_GROUP> groups;
};

// What the PT_LOAD entries of an image load, in all.
struct LOAD_TOTALS {
    size_t segments = 0;
    uint64_t file_bytes = 0;
    uint64_t memory_bytes = 0;
};
LOAD_TOTALS load_totals(const MAP_IMAGE& image);

// Whether size bytes at data can begin an ELF file: ELF's magic number, as
// far as they reach.
bool could_be_elf(const uint8_t* data, size_t size);

// Why a file of 4 GiB or more is refused.
constexpr const char* IMAGE_TOO_LARGE = "larger than 4 GiB, which a 32-bit image cannot describe";

// Reads an image from size bytes at data. Returns the lines that say why it
// cannot be read (first the most basic); empty when image is complete.
LINES parse_image(const uint8_t* data, size_t size, MAP_IMAGE& image);

// Mode as far as the image alone tells it.
MAP_MODE image_mode(const MAP_IMAGE& image);
const char* mode_name(MAP_MODE mode);

// A gap in memory between two PT_LOAD entries, in address order.
struct MAP_GAP {
    uint32_t start;
    uint64_t end;
};
std::vector<MAP_GAP> memory_gaps(const MAP_IMAGE& image);

// Shared by the report writers.
const char* segment_type_name(uint32_t p_type); // null for a type without a name
std::string permissions(uint32_t p_flags);        // "R-X" and so on

// How a value reads in the text: 0x%08x, 0x%x with the signed difference,
// p_flags with their R/W/X, or decimal.
enum class VALUE_STYLE { address, size, flags, number };

// A field of the ELF header after e_ident: its name, where it lies in the
// header and how many bytes wide it is, and how a value of it reads.
struct EHDR_FIELD {
    const char* name;
    uint32_t offset;
    uint32_t width;
    VALUE_STYLE style;
};
extern const EHDR_FIELD ehdr_fields[13];
// The field's value in a header held in host order.
uint32_t field_value(const Elf32_Ehdr& h, const EHDR_FIELD& f);


// The SHA-256 of size bytes at data, as 64 lower-case hex digits.
std::string sha256_hex(const uint8_t* data, size_t size);
// Of a segment's file bytes; empty when it has none.
std::string segment_sha256(const MAP_IMAGE& image, size_t index);
