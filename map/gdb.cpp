// SPDX-License-Identifier: MIT
// --gdb: a GDB command file that loads every module's symbols at the
// addresses its own sections give, with comments on what it cannot load
// and on the names several modules define.
#include "debugging.h"

#include <algorithm>
#include <cinttypes>
#include <map>

namespace {

// GDB may run anywhere, so every path is absolute. Where the working
// directory is gone (cwd empty), the paths stay as given.
std::string gdb_path(const char* name, const std::string& cwd)
{
    return cwd.empty() ? name : absolute_path(name, cwd);
}

// A path as GDB splits a command's arguments: in double quotes, with a
// backslash before each '"' and '\'. Quoted, the line never ends in a
// backslash, which GDB would take for a line continued on the next.
std::string gdb_quoted(const std::string& path)
{
    std::string text = "\"";
    for (const char c : path) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

// Each comment below ends in text of its own, never in a name: a name that
// ends in a backslash would otherwise continue the comment over the next
// command.
void write_preamble(std::ostream& out, const std::string& path)
{
    out << "# GDB commands for " << printable(path) << ", written by elf-merge-map --gdb: the symbols of\n"
        << "# every module at the addresses its own sections give. No target and no byte\n"
        << "# order are set: first \"set endian little\" under QEMU's BE32 model or \"set endian\n"
        << "# big\" for a board, then this file, then \"target remote HOST:PORT\".\n"
        << "set confirm off\nset pagination off\n";
}

// A command GDB would stop at, for a module it cannot open again by its name.
void write_symbol_file(std::ostream& out, const char* command, const ELF_DESC& m, const std::string& cwd)
{
    if (names_a_file_again(m.name))
        out << command << " " << gdb_quoted(gdb_path(m.name, cwd)) << "\n";
    else
        out << "# " << printable(m.name) << " names no file GDB can open again (a pipe, a device or a\n"
            << "# descriptor): its symbols are not loaded.\n";
}

// The module that supplies the entry point is the program; every other
// ELF module adds its symbols, at its own section addresses.
void write_symbol_files(std::ostream& out, const RUN& r)
{
    const std::string cwd = current_directory();
    const ELF_DESC* program = entry_module(r);
    if (program)
        write_symbol_file(out, "file", *program, cwd);
    for (const ELF_DESC& m : r.modules)
        if (m.fake == ELF_KIND && &m != program)
            write_symbol_file(out, "add-symbol-file", m, cwd);
}

void write_raw_images(std::ostream& out, const MODULE_SET& set)
{
    for (const SECTION_REF& s : set.sections)
        if (s.handle->desc->fake != ELF_KIND)
            out << format("# A raw image has no symbols: [0x%08" PRIx32 ", 0x%08" PRIx64 ") is ", s.handle->sh_addr,
                          uint64_t{s.handle->sh_addr} + s.handle->sh_size)
                << printable(section_label(s)) << ".\n";
}

// The names several modules define, each with its address in each module.
void write_duplicates(std::ostream& out, const std::vector<SYMBOL_ENTRY>& symbols)
{
    std::map<std::string_view, std::vector<const SYMBOL_ENTRY*>> names;
    for (const SYMBOL_ENTRY& e : symbols)
        if (e.modules > 1)
            names[e.symbol.name].push_back(&e);
    if (names.empty())
        return;
    out << "# Names defined in more than one module: \"break NAME\" stops in each of them and\n"
        << "# \"print &NAME\" finds the first file's; \"break *ADDRESS\" picks one.\n";
    for (auto& [name, entries] : names) {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const SYMBOL_ENTRY* a, const SYMBOL_ENTRY* b) { return a->module < b->module; });
        out << "#   " << printable(name) << " at";
        for (const SYMBOL_ENTRY* e : entries)
            out << (e == entries.front() ? " " : ", ") << format("0x%08" PRIx32, e->symbol.address) << " ("
                << printable(e->section->handle->desc->name) << ")";
        out << "\n";
    }
}

} // namespace

LINES gdb_refusal(const MODULE_SET& set)
{
    const std::string cwd = current_directory();
    for (const ELF_DESC& m : set.run.modules) {
        const std::string path = gdb_path(m.name, cwd);
        if (m.fake == ELF_KIND && path.find('\n') != std::string::npos)
            return {printable(path) + ": a GDB command cannot name a path that holds a newline"};
    }
    return {};
}

void write_gdb_commands(std::ostream& out, const std::string& path, const MODULE_SET& set,
                        const std::vector<SYMBOL_ENTRY>& symbols)
{
    write_preamble(out, path);
    write_symbol_files(out, set.run);
    write_raw_images(out, set);
    write_duplicates(out, symbols);
}

