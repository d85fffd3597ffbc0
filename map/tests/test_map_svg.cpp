// SPDX-License-Identifier: MIT
// --svg: one row per kind of band, drawn in-process from an image that the
// real elf-merge merged, with its modules; and the picture as a viewer
// reads it, through rsvg-convert.
#include "map_fixture.h"

#include <functional>

using namespace maptest;
using testing::HasSubstr;

namespace {

// The module options of a row's image, made in fw's directory.
using OPTIONS = std::function<std::vector<std::string>(const Firmware&)>;

std::vector<std::string> kernel(const Firmware& fw)
{
    return fw.options("kernel");
}

// -e's .data stored at 0x9100, apart from where it runs.
std::vector<std::string> stored_apart(const Firmware& fw)
{
    tb::Module m = tb::typical(0x2000, 1, 0x100);
    m.segments = {{0x2100, 0x9100, 8}};
    return {"-e", fw.dir.write("s.elf", m)};
}

struct Case {
    const char* name;
    OPTIONS options;
    // What the picture holds; every "@" stands for the modules' directory.
    std::string drawn;
};

std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

const Case cases[] = {
    {"SystemBand", kernel,
     "<g class=\"segment\"><title>segment 2: PT_LOAD ---, protection 0x00f00000, system\n"
     "run 0x00100000-0x00102000, load 0x00100000-0x001001dc\n"
     "file size 0x1dc, memory size 0x2000</title><rect x=\"16\" y=\"250\" width=\"400\" height=\"32\" "
     "fill=\"#d9d9d9\" stroke=\"#555555\" stroke-width=\"0.5\"/><text x=\"22\" y=\"262\">Shared Data segment  "
     "0x00100000-0x00102000</text></g>\n"},
    {"SlotSegment", kernel,
     "<g class=\"segment\"><title>segment 6: PT_LOAD R-X, protection 0x00100000, slot e\n"
     "run 0x00002000-0x00002010, load 0x00002000-0x00002010\n"
     "file size 0x10, memory size 0x10\n"
     "section 1 (.text) of @/e.elf at 0x00002000, 0x10 bytes</title><rect x=\"16\" y=\"117\" width=\"400\" "
     "height=\"16\" fill=\"#ffb703\" stroke=\"#555555\" stroke-width=\"0.5\"/><text x=\"22\" y=\"129\">e.elf .text  "
     "0x00002000-0x00002010</text></g>\n"},
    {"ZeroFill", kernel,
     "<g class=\"segment\"><title>segment 5: PT_LOAD RW-, protection 0x00000000, slot k\n"
     "run 0x00001200-0x00001240, load 0x00001200-0x00001200\n"
     "file size 0x0, memory size 0x40\n"
     "section 3 (.bss) of @/k.elf at 0x00001200, 0x40 bytes</title><rect x=\"16\" y=\"88\" width=\"400\" "
     "height=\"16\" fill=\"#8ecae6\" stroke=\"#555555\" stroke-width=\"0.5\"/><text x=\"22\" y=\"100\">k.elf .bss  "
     "0x00001200-0x00001240</text></g>\n"},
    // From f's .bss at 0x3240 to the Shared Data segment at 0x100000.
    {"LongGapCutWithABreak", kernel,
     "<g class=\"gap\"><polyline fill=\"none\" stroke=\"#888888\" points=\"16,236 22,240 28,236 34,240 40,236 "
     "46,240 52,236 58,240 64,236\"/><text x=\"76\" y=\"242\" fill=\"#666666\">a gap of 0xfcdc0 bytes, cut "
     "short</text></g>\n"},
    {"StoredApart", stored_apart,
     "<g class=\"stored\"><title>segment 1: PT_LOAD RW-, protection 0x00100000, slot e\n"
     "run 0x00002100-0x00002108, load 0x00009100-0x00009108\n"
     "file size 0x8, memory size 0x8\n"
     "section 2 (.data) of @/s.elf at 0x00002100, 0x8 bytes</title><rect x=\"440\" y=\"128\" width=\"400\" "
     "height=\"16\" fill=\"#ffb703\" stroke=\"#555555\" stroke-width=\"0.5\"/><text x=\"446\" y=\"140\">s.elf .data  "
     "stored 0x00009100-0x00009108</text></g>\n"},
    {"LegendEntries", kernel,
     "<g class=\"legend\"><text x=\"440\" y=\"48\">Slots</text>\n"
     "<rect x=\"440\" y=\"56\" width=\"12\" height=\"12\" fill=\"#8ecae6\" stroke=\"#555555\" stroke-width=\"0.5\"/>"
     "<text x=\"458\" y=\"66\">slot k, pid 0: k.elf</text>\n"
     "<rect x=\"440\" y=\"74\" width=\"12\" height=\"12\" fill=\"#ffb703\" stroke=\"#555555\" stroke-width=\"0.5\"/>"
     "<text x=\"458\" y=\"84\">slot e, pid 1: e.elf</text>\n"
     "<rect x=\"440\" y=\"92\" width=\"12\" height=\"12\" fill=\"#a7c957\" stroke=\"#555555\" stroke-width=\"0.5\"/>"
     "<text x=\"458\" y=\"102\">slot f, pid 2: f.elf</text>\n"
     "<rect x=\"440\" y=\"110\" width=\"12\" height=\"12\" fill=\"#d9d9d9\" stroke=\"#555555\" "
     "stroke-width=\"0.5\"/><text x=\"458\" y=\"120\">system: the Shared Data segment</text>\n</g>\n</svg>\n"},
};

// How often text holds part.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The LOAD entries that readelf -lW lists for an image.
size_t readelf_loads(const std::string& image)
{
    size_t n = 0;
    for (const std::string& line : lines_of(tb::run_program("readelf", {"-lW", image}).out))
        n += line.starts_with("  LOAD ");
    return n;
}

TEST(MapSvg, RendersWithoutWarningAndHasOneBandPerLoadSegment)
{
    Example fw;
    const std::string svg = fw.dir.path("map.svg");
    const tb::RunResult r = fw.map({"--svg", svg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // One band per LOAD entry, each with its title; nothing that runs,
    // loads or links. rsvg-convert below parses the whole file.
    const Bytes bytes = tb::read_file(svg);
    const std::string picture(bytes.begin(), bytes.end());
    EXPECT_EQ(count_of(picture, "<g class=\"segment\">"), 29u);
    EXPECT_EQ(readelf_loads(fw.image), 29u);
    EXPECT_EQ(count_of(picture, "<g class=\"segment\"><title>"), 29u);
    for (const char* refused : {"<script", "<image", "<a ", "<a>", "<style", "href"})
        EXPECT_EQ(count_of(picture, refused), 0u) << refused;
    const std::string png = fw.dir.path("map.png");
    const tb::RunResult render = tb::run_program("rsvg-convert", {svg, "-o", png});
    EXPECT_EQ(render.status, 0);
    EXPECT_EQ(render.out + render.err, "");
    EXPECT_EQ(tb::slice(tb::read_file(png), 0, 4), (Bytes{0x89, 'P', 'N', 'G'}));
}

// Names come from untrusted modules: the picture must stay XML that parses,
// with each name escaped once, as the text map shows it.
TEST(MapSvg, StaysValidXmlWhateverNamesHold)
{
    tb::TempDir dir;
    tb::Module m = tb::typical(0x2000, 1, 0x100);
    m.sections[0].name = std::string("a<b&\"c\n\xff\xEF\xBF\xBE\\");
    const auto [mod, image] = merge_alone(dir, m);
    const std::string svg = dir.path("map.svg");
    ASSERT_EQ(run_map({"--svg", svg, image, "--", "-e", mod}).status, 0);
    const Bytes picture = tb::read_file(svg);
    EXPECT_THAT(std::string(picture.begin(), picture.end()),
                HasSubstr(">m.elf a&lt;b&amp;&quot;c\\n\\xff\\xef\\xbf\\xbe\\\\  0x00002000-0x00002010</text>"));
    EXPECT_EQ(tb::run_program("rsvg-convert", {svg, "-o", dir.path("map.png")}).status, 0);
}

class Svg : public testing::TestWithParam<Case> {};

TEST_P(Svg, DrawsTheBand)
{
    const Case& c = GetParam();
    const Firmware fw;
    const std::vector<std::string> options = c.options(fw);
    const Parsed image(fw.merge_with(options));
    const Modules modules(options, image.image);
    std::ostringstream svg;
    write_svg(svg, "fw.elf", image.image, modules.set);
    EXPECT_THAT(svg.str(), HasSubstr(in_dir(c.drawn, fw.dir)));
}

INSTANTIATE_TEST_SUITE_P(Map, Svg, testing::ValuesIn(cases), [](const auto& info) { return info.param.name; });


} // namespace
