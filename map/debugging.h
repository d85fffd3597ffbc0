// SPDX-License-Identifier: MIT
// Debugging a merged image with the modules' symbols: a GDB command file
// that loads them at their own addresses, and a copy of the image with
// section headers and symbol tables added.
#pragma once

#include "symbols.h"

#include <ostream>

// --gdb: why a module cannot be named in a GDB command file (its path
// holds a newline), as one line; none when all can.
LINES gdb_refusal(const MODULE_SET& set);
// Commands that load every ELF module's symbols at its own addresses, with
// comments on the raw images and on the names that several modules define.
void write_gdb_commands(std::ostream& out, const std::string& path, const MODULE_SET& set,
                        const std::vector<SYMBOL_ENTRY>& symbols);

// The image with a section header per collected section (module:section,
// in address order), the Shared Data segment's table and note, and every
// module's symbols as written, the tables after the image's last byte.
// Returns the line that refuses a file past 4 GiB, which ELF32 offsets
// cannot reach, before anything is written; none when it was written.
LINES write_debug_elf(std::ostream& out, const MAP_IMAGE& image, const MODULE_SET& set);
