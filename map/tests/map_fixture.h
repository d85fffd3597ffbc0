// SPDX-License-Identifier: MIT
// Shared by the map tests: three typical modules (kernel at 0x1000, -e at
// 0x2000, -f at 0x3000), merged by the real elf-merge, ways to run the map
// as a process or call it in-process, and its JSON read by nlohmann-json.
#pragma once

#include "harness.h"
#include "image.h"
#include "modules.h"
#include "reports.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>
#include <utility>

namespace maptest {

using tb::Bytes;

// A tool's output, a line each, without the newlines.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline tb::RunResult run_map(const std::vector<std::string>& args)
{
    return tb::run_program(ELF_MERGE_MAP_PATH, args);
}

// Runs the map through sh, which sets up what the map is to face (a limit,
// a redirection): shell gets the map as $0 and args as "$@".
inline tb::RunResult run_map_in_shell(const std::string& shell, const std::vector<std::string>& args)
{
    std::vector<std::string> all{"-c", shell, ELF_MERGE_MAP_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return tb::run_program("sh", all);
}

// Where program header i of an image lies: the table follows the header.
constexpr uint32_t phdr_at(uint32_t i)
{
    return 52 + 32 * i;
}

// text with every "@" as the path of dir, so that a table's expected lines
// can name files in a directory each test makes anew.
inline std::string in_dir(std::string text, const tb::TempDir& dir)
{
    const std::string path = dir.path("").substr(0, dir.path("").size() - 1);
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
        text.replace(at, 1, path);
    return text;
}

struct Firmware {
    tb::TempDir dir;
    std::string k, e, f, image;

    Firmware()
    {
        k = dir.write("k.elf", tb::typical(0x1000, 0, 0x800));
        e = dir.write("e.elf", tb::typical(0x2000, 5, 0x400));
        f = dir.write("f.elf", tb::typical(0x3000, 7, 0x200));
        image = dir.path("out.elf");
    }

    // The module options of a run in the given mode ("kernel", "rm", "plain").
    std::vector<std::string> options(const std::string& mode) const
    {
        std::vector<std::string> o;
        if (mode == "kernel")
            o = {"-k", k, "-s", "100000", "-z", "2000"};
        if (mode == "rm")
            o = {"-r", "-k", k, "-s", "100000", "-z", "2000"};
        for (const std::string& more : {std::string("-e"), e, std::string("-f"), f})
            o.push_back(more);
        return o;
    }

    // Merges in mode and returns the image's bytes.
    Bytes merge(const std::string& mode) const { return merge_with(options(mode)); }

    // Merges the modules of elf-merge's module options into image.
    Bytes merge_with(std::vector<std::string> module_options) const
    {
        module_options.insert(module_options.end(), {"-o", image});
        const tb::RunResult r = tb::run_tool(module_options);
        EXPECT_EQ(r.status, 0) << r.err;
        return tb::read_file(image);
    }

    // Runs the map on the image with the given flags and module options.
    tb::RunResult map(std::vector<std::string> flags, const std::string& mode = "") const
    {
        flags.push_back(image);
        if (!mode.empty()) {
            flags.push_back("--");
            for (const std::string& o : options(mode))
                flags.push_back(o);
        }
        return run_map(flags);
    }
};

// The example firmware merged in kernel mode by its merge.sh, and the module
// options that merge.sh gives elf-merge, so that the map can name them.
struct Example {
    tb::TempDir dir;
    std::string image = dir.path("fw.elf");

    Example()
    {
        const std::string merge = std::string(EXAMPLE_DIR) + "/merge.sh";
        const tb::RunResult r =
            tb::run_program("env", {std::string("ELF_MERGE=") + ELF_MERGE_PATH, merge, "kernel", image});
        EXPECT_EQ(r.status, 0) << r.err;
    }

    static std::string module(const std::string& name) { return std::string(EXAMPLE_DIR) + "/bin/" + name; }

    // quenlor may be replaced by a variant of it.
    static std::vector<std::string> module_options(const std::string& quenlor = module("quenlor.elf"))
    {
        return {"-k", module("kernel.elf"), "-e", quenlor, "-f", module("vo.elf"), "-d", module("zu.elf"),
                "-c", module("gul.elf"), "-S", module("rak.elf"), "-F", module("tej.elf"), "-p", module("ka1.bin"),
                "-P", module("ka2.bin"), "-s", "00F00000", "-z", "8000"};
    }

    // Runs the map with flags on the image, followed by the module options.
    tb::RunResult map(std::vector<std::string> flags) const
    {
        flags.push_back(image);
        flags.push_back("--");
        for (const std::string& o : module_options())
            flags.push_back(o);
        return run_map(flags);
    }
};

// One module merged alone in slot -e: the module's path and the image's.
struct Alone {
    std::string module, image;
};

inline Alone merge_alone(const tb::TempDir& dir, const tb::Module& m)
{
    Alone a{dir.write("m.elf", m), dir.path("out.elf")};
    const tb::RunResult r = tb::run_tool({"-e", a.module, "-o", a.image});
    EXPECT_EQ(r.status, 0) << r.err;
    return a;
}

// A JSON document, read by nlohmann-json with its keys in document order,
// so that two compare equal only in the same order; it must parse.
using Json = nlohmann::ordered_json;
inline Json json_of(const std::string& text)
{
    return Json::parse(text);
}

// An image read in-process, with the bytes its record borrows.
struct Parsed {
    Bytes bytes;
    MAP_IMAGE image;
    explicit Parsed(Bytes b) : bytes(std::move(b))
    {
        EXPECT_EQ(parse_image(bytes.data(), bytes.size(), image), LINES{});
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// Modules read in-process from elf-merge's module options, their sections
// found in image; none where options are empty.
struct Modules {
    MODULE_SET set;
    Modules(const std::vector<std::string>& options, const MAP_IMAGE& image)
    {
        if (options.empty())
            return;
        EXPECT_EQ(load_modules(options, set), LINES{});
        index_sections(set, image);
    }
    ~Modules() { release_modules(set); }
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;
};

// The map of the image at path, as text or JSON, written in-process with
// the modules of options.
inline std::string map_report(const std::string& path, const std::vector<std::string>& options, bool json = false)
{
    const Parsed image(tb::read_file(path));
    const Modules modules(options, image.image);
    std::ostringstream out;
    if (json)
        write_json_report(out, path, image.image, modules.set);
    else
        write_text_report(out, path, image.image, modules.set);
    return out.str();
}

} // namespace maptest
