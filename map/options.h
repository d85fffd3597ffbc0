// SPDX-License-Identifier: MIT
// The map's command line.
#pragma once

#include "export.h"
#include "usage.h"

// What a run of the map does: print the map (and with --check, check the
// image), compare two images, draw one, export what a loader stores, or
// help debug it: a GDB command file, addresses explained, a symbol map.
enum class MAP_ACTION { map, diff, svg, flash, gdb, debug_elf, where, symbols, symbolize };

struct MAP_OPTIONS {
    MAP_ACTION action = MAP_ACTION::map;
    bool json = false;
    bool check = false;
    std::string image;  // OLD with --diff
    std::string second; // NEW with --diff, OUTPUT with -O
    bool with_modules = false;
    std::vector<std::string> module_args;
    std::vector<REGION> regions;
    std::string sha256; // with --check: the digest the image must have
    std::string svg;    // the picture's file
    std::string gdb;    // the GDB command file
    std::string debug_elf; // the image with sections and symbols
    std::vector<uint32_t> addresses; // --where
    bool gap_fill_given = false;
    FLASH_SETTINGS flash_settings;
};

// Reads the map's command line into options. Done, or what ends the run
// instead: refused with the one line that says why (the tool adds the
// usage text), or --help, --version or --list-options (long_help, version,
// list) with the text for standard output.
OPTION_OUTCOME parse_command_line(int argc, char** argv, MAP_OPTIONS& options);
// Whether the command line asks for --diff, under which every trouble ends
// the run with status 2; looked for before any option is read.
bool asks_for_diff(int argc, char** argv);
const std::string& map_usage_text();
