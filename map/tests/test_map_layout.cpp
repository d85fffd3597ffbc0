// SPDX-License-Identifier: MIT
// Layout work on the example firmware: memory use by module, regions and
// budgets, and the digests, each checked against readelf or sha256sum
// rather than the map.
#include "map_fixture.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <map>

using namespace maptest;
using testing::HasSubstr;

namespace {

// A module's code, rodata, data and bss as readelf -SW lists its
// allocatable sections; a raw image is one executable section.
using USAGE = std::array<uint64_t, 4>;
USAGE usage_from_readelf(const std::string& path)
{
    if (path.ends_with(".bin"))
        return {tb::read_file(path).size(), 0, 0, 0};
    USAGE sums{};
    for (const std::string& line : lines_of(tb::run_program("readelf", {"-SW", path}).out)) {
        const size_t open = line.find_first_not_of(' '), close = line.find(']');
        if (open == std::string::npos || line[open] != '[' || close == std::string::npos)
            continue;
        std::istringstream in(line.substr(close + 1));
        const std::vector<std::string> f{std::istream_iterator<std::string>(in), {}};
        if (f.size() != 10 || f[6].find('A') == std::string::npos)
            continue;
        const size_t kind = f[1] == "NOBITS"                      ? 3
                            : f[6].find('X') != std::string::npos ? 0
                            : f[6].find('W') != std::string::npos ? 2
                                                                  : 1;
        sums[kind] += std::stoull(f[4], nullptr, 16);
    }
    return sums;
}

// A usage row's slots, as one string, and its sizes with the total.
using USAGE_LINE = std::pair<std::string, std::array<uint64_t, 5>>;
std::vector<USAGE_LINE> usage_of(const Json& report)
{
    std::vector<USAGE_LINE> rows;
    for (const Json& r : report["usage"]) {
        std::string slots;
        for (const Json& letter : r["slots"])
            slots += letter.get<std::string>();
        rows.push_back({slots, {r["code"], r["rodata"], r["data"], r["bss"], r["total"]}});
    }
    return rows;
}

// Compares the usage rows of the JSON with modules and per slot without
// with the sums of what readelf lists, where ka1 and ka2 share one row.
TEST(MapLayout, UsageByModuleAndBySlotEqualsTheSectionsReadelfLists)
{
    Example fw;
    const tb::RunResult with = fw.map({"--json"});
    const tb::RunResult without = run_map({"--json", fw.image});
    ASSERT_EQ(with.status + without.status, 0) << with.err << without.err;
    std::vector<USAGE_LINE> by_module;
    std::map<std::string, std::array<uint64_t, 5>> by_slot;
    const std::vector<std::string> options = Example::module_options();
    for (size_t i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == "-s" || options[i] == "-z")
            continue;
        const std::string letter = options[i].substr(1);
        const USAGE u = usage_from_readelf(options[i + 1]);
        const std::array<uint64_t, 5> row{u[0], u[1], u[2], u[3], u[0] + u[1] + u[2] + u[3]};
        by_module.push_back({letter, row});
        std::array<uint64_t, 5>& slot = by_slot[letter == "p" || letter == "P" ? "uvEanWLKNbCxyPp" : letter];
        for (size_t k = 0; k < row.size(); ++k)
            slot[k] += row[k];
    }
    const Json with_json = json_of(with.out), without_json = json_of(without.out);
    EXPECT_EQ(usage_of(with_json), by_module);
    const std::vector<USAGE_LINE> slot_rows = usage_of(without_json);
    EXPECT_EQ((std::map<std::string, std::array<uint64_t, 5>>(slot_rows.begin(), slot_rows.end())), by_slot);
    std::vector<Json> pids;
    for (const Json& r : with_json["usage"])
        pids.push_back(r["pid"]);
    EXPECT_EQ(pids, (std::vector<Json>{0, 1, 2, 3, 7, 14, 19, nullptr, nullptr}));
    std::vector<std::string> slots;
    for (const auto& [letters, sizes] : slot_rows)
        slots.push_back(letters);
    EXPECT_EQ(slots, (std::vector<std::string>{"k", "e", "f", "d", "uvEanWLKNbCxyPp", "c", "S", "F"}));
    EXPECT_THAT(fw.map({}).out,
                HasSubstr("Memory use by module: 9\n"
                          "  slot  pid  code        rodata      data        bss         total       file\n"
                          "  k     0    4980        752         8           1052        6792        " +
                          Example::module("kernel.elf") + "\n"));
}

// zu's four segments fill [0x30000, 0x30558) without a gap; the load ranges
// run from ka1 at 0x3400 to the end of ka2 at 0x1300000.
TEST(MapLayout, RegionsFailCheckOneByteTooSmallAndPassExact)
{
    Example fw;
    const std::vector<std::string> run{"--region", "low=0:30000", "--region", "high=40000:12C0000"};
    const auto regions = [&](const std::string& zu, const std::string& flash) {
        std::vector<std::string> r = run;
        r.insert(r.end(), {"--region", "zu=30000:" + zu, "--load-region", "flash=3400:" + flash});
        return r;
    };
    const std::string zu_bss = "segment 18 (section 4 (.bss) of " + Example::module("zu.elf") + ")";
    const std::string ka2 = "segment 30 (raw image " + Example::module("ka2.bin") + ")";
    struct Case {
        std::vector<std::string> regions;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {regions("558", "12FCC00"), 0, ""},
        {regions("557", "12FCC00"), 1,
         fw.image + ": " + zu_bss + ": run range [0x000302d0, 0x00030558) runs past the end of run region zu "
                    "[0x00030000, 0x00030557)\n" +
             fw.image + ": run region zu [0x00030000, 0x00030557) is over budget: " + zu_bss +
             " brings its use to 1368 bytes, more than its 1367\n"},
        {regions("558", "12FCBFF"), 1,
         fw.image + ": " + ka2 + ": load range [0x012fffe0, 0x01300000) runs past the end of load region flash "
                    "[0x00003400, 0x012fffff)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> flags{"--check"};
        flags.insert(flags.end(), c.regions.begin(), c.regions.end());
        const tb::RunResult r = fw.map(flags);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    const std::string table = fw.map(regions("558", "12FCC00")).out;
    EXPECT_THAT(table, HasSubstr("  zu      run   0x00030000  1368        1368        100.00%\n"
                                 "  flash   load  0x00003400  12040       19909632    0.06%\n"));
    EXPECT_EQ(json_of(fw.map({"--json", "--region", "zu=30000:557"}).out)["regions"],
              json_of(R"([{"name": "zu", "kind": "run", "start": 196608, "size": 1367, "used": 1368, "overflow": 1}])"));
    // The plain map marks the overflow as a linker does, and still succeeds.
    const tb::RunResult over = fw.map({"--region", "zu=30000:557"});
    EXPECT_EQ(over.status, 0);
    EXPECT_THAT(over.out, HasSubstr("  zu      run   0x00030000  1368        1367        100.07%  overflowed by 1 bytes\n"));
}

// A linker script's units: decimal with K or M, the same regions as in hex.
TEST(MapLayout, RegionsInKAndMEqualTheirHexForms)
{
    Example fw;
    const tb::RunResult units =
        fw.map({"--region", "RAM=0:384k", "--region", "HIGH=15M:5m", "--load-region", "FLASH=0:20M"});
    const tb::RunResult hex =
        fw.map({"--region", "RAM=0:60000", "--region", "HIGH=F00000:500000", "--load-region", "FLASH=0:1400000"});
    EXPECT_EQ(units.status, 0) << units.err;
    EXPECT_EQ(units.out, hex.out);
    EXPECT_THAT(units.out, HasSubstr("  RAM     run   0x00000000  13584       393216      3.45%\n"));
}

// The SHA-256 of bytes as sha256sum prints it.
std::string sha256sum(const tb::TempDir& dir, const Bytes& bytes)
{
    const tb::RunResult r = tb::run_program("sha256sum", {dir.write("digested", bytes)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

// Digests of each segment's file bytes, from the program headers as the
// test reads them, and of the whole file.
TEST(MapLayout, DigestsEqualSha256sumsAndCheckComparesTheImagesDigest)
{
    Example fw;
    const Json d = json_of(fw.map({"--json"}).out);
    const tb::Image elf = tb::read_image(fw.image);
    const std::string digest = sha256sum(fw.dir, elf.bytes);
    EXPECT_EQ(d["sha256"], digest);
    ASSERT_EQ(d["segments"].size(), elf.phdrs.size());
    for (size_t i = 0; i < elf.phdrs.size(); ++i) {
        const tb::Phdr& p = elf.phdrs[i];
        EXPECT_EQ(d["segments"][i]["sha256"],
                  p.filesz ? sha256sum(fw.dir, tb::slice(elf.bytes, p.offset, p.offset + p.filesz)) : "")
            << i;
    }
    EXPECT_THAT(fw.map({}).out, testing::EndsWith("\nSHA-256 of the image: " + digest + "\n"));

    std::string upper = digest, wrong = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    for (const auto& [given, status] : {std::pair{digest, 0}, {upper, 0}, {wrong, 1}}) {
        const tb::RunResult r = run_map({"--check", "--sha256", given, fw.image});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, status ? fw.image + ": SHA-256 is " + digest + ", expected " + wrong + "\n" : "");
    }
}

} // namespace
