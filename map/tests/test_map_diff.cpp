// SPDX-License-Identifier: MIT
// --diff in-process, one row per kind of change: two images of Firmware's
// modules merged by the real elf-merge, one of them edited or merged
// otherwise, compared without the modules and written as text and JSON;
// then the command line on the example: the modules naming segments, the
// exit status and every kind of trouble.
#include "map_fixture.h"

#include <functional>

using namespace maptest;
using testing::HasSubstr;

namespace {

// In the kernel-mode image of Firmware, program header 3 is the kernel's
// .text at file offset 0x210, 6 is -e's .text at 0x2000.

// The images a row compares, made from the modules of a Firmware.
struct PAIR {
    // before is the OLD image and after the NEW one; the test passes them to diff_images in that
    // order, so a row's "added" means present only in after.
    Bytes before, after;
};

// Builds elf-merge's kernel-mode command line with Shared Data at 100000. z is its size: the
// default 2000 gives the 0x2000 memory_size that base images carry, and the SharedDataField row's
// "4000" gives 0x4000.
std::vector<std::string> kernel_options(const Firmware& fw, const std::string& e, const std::string& z = "2000")
{
    return {"-k", fw.k, "-s", "100000", "-z", z, "-e", e, "-f", fw.f};
}

// -e's module with a second code section far from its first, which makes
// a segment of its own.
std::string e_with_far_code(const Firmware& fw)
{
    // The second argument is the priority that the note reports: the NoteGroupChanged row builds
    // the same shape with 8 and sees priority 5 -> 8.
    tb::Module m = tb::typical(0x2000, 5, 0x400);
    // Eight bytes at 0x2800 leave a gap after .text at 0x2000, so elf-merge gives them a segment
    // of their own: segment 9, R-X, file_size 0x8 in the SegmentAdded row.
    m.sections.push_back({".far", tb::PROGBITS, tb::ALLOC | tb::EXEC, 0x2800, 4, tb::ramp(8)});
    // Both SegmentAdded and SegmentRemoved call this, each writing far.elf into its own Firmware's
    // directory.
    return fw.dir.write("far.elf", m);
}

Bytes without_f(const Firmware& fw)
{
    // The same options as kernel_options without -f, so pid 2's note group and the three slot-f
    // segments are absent: e_phnum 9 instead of 12.
    return fw.merge_with({"-k", fw.k, "-s", "100000", "-z", "2000", "-e", fw.e});
}

// image is taken by value, so the caller's bytes stay as they were and base(fw) can be edited
// inline.
Bytes edited(Bytes image, uint32_t offset, uint32_t word)
{
    tb::put32(image, offset, word);
    return image;
}

// One row of the parameterised test: make builds the pair from a fresh Firmware, and text is the
// exact output of write_diff_text, empty when the images are identical.
struct Case {
    const char* name;
    std::function<PAIR(const Firmware&)> make;
    std::string text;
    // The document's fields that the row is about; "identical" is false
    // unless given.
    std::string json;
};

// Lets gtest print a row by its name rather than dumping the std::function and strings.
std::ostream& operator<<(std::ostream& os, const Case& c)
{
    return os << c.name;
}

Bytes base(const Firmware& fw)
{
    // Each call runs elf-merge again, so the Identical row also checks that two merges of the same
    // modules give the same bytes.
    return fw.merge_with(kernel_options(fw, fw.e));
}

// The Loaded line for rows that change no segment size: 0x224 bytes from the file and 0x2108 bytes
// of memory on both sides.
const std::string same_load =
    "Loaded: 0x224 -> 0x224 bytes from the file (+0), 0x2108 -> 0x2108 bytes of memory (+0)\n";

// In a 32-bit program header, phdr_at(n) + 12 is p_paddr, a compared field, while + 28 is p_align.
// No compared field covers p_align, so an edit there shows only as other_difference.
const Case cases[] = {
    {"Identical", [](const Firmware& fw) { return PAIR{base(fw), base(fw)}; }, "",
     R"({"identical": true, "header": [], "mode": null, "shared_data": [], "note": [], "segments": [],
        "other_difference": null})"},
    {"HeaderField", [](const Firmware& fw) { return PAIR{base(fw), edited(base(fw), tb::E_FLAGS, 0x05000200)}; },
     "header: e_flags 0x05000000 -> 0x05000200\n" + same_load,
     R"({"header": [{"field": "e_flags", "old": 83886080, "new": 83886592}]})"},
    {"Mode", [](const Firmware& fw) { return PAIR{base(fw), fw.merge("rm")}; },
     "mode: kernel -> resource-manager\n"
     "Shared Data segment: file_size 0x1dc -> 0x204 (+40)\n"
     "note: pid 0 added: entry 0x00001000, priority 0, stack_size 0x800, stack_address 0x00001200\n"
     "Loaded: 0x224 -> 0x24c bytes from the file (+40), 0x2108 -> 0x2108 bytes of memory (+0)\n",
     R"({"mode": {"old": "kernel", "new": "resource-manager"}})"},
    {"SharedDataField",
     [](const Firmware& fw) { return PAIR{base(fw), fw.merge_with(kernel_options(fw, fw.e, "4000"))}; },
     "Shared Data segment: memory_size 0x2000 -> 0x4000 (+8192)\n"
     "Loaded: 0x224 -> 0x224 bytes from the file (+0), 0x2108 -> 0x4108 bytes of memory (+8192)\n",
     R"j({"shared_data": [{"field": "memory_size", "old": 8192, "new": 16384}]})j"},
    {"NoteGroupAdded", [](const Firmware& fw) { return PAIR{without_f(fw), base(fw)}; },
     "header: e_phnum 9 -> 12\n"
     "Shared Data segment: file_size 0x154 -> 0x1dc (+136)\n"
     "note: pid 2 added: entry 0x00003000, priority 7, stack_size 0x200, stack_address 0x00003200\n"
     "segment 9 (slot f) added: vaddr 0x00003000, paddr 0x00003000, file_size 0x10, memory_size 0x10, "
     "flags 0x00200005 (R-X)\n"
     "segment 10 (slot f) added: vaddr 0x00003100, paddr 0x00003100, file_size 0x8, memory_size 0x8, "
     "flags 0x00200006 (RW-)\n"
     "segment 11 (slot f) added: vaddr 0x00003200, paddr 0x00003200, file_size 0x0, memory_size 0x40, "
     "flags 0x00200006 (RW-)\n"
     "Loaded: 0x184 -> 0x224 bytes from the file (+160), 0x20b0 -> 0x2108 bytes of memory (+88)\n",
     R"({"note": [{"change": "added", "pid": 2, "file": null,
        "fields": [{"field": "entry", "old": null, "new": 12288},
            {"field": "priority", "old": null, "new": 7}, {"field": "stack_size", "old": null, "new": 512},
            {"field": "stack_address", "old": null, "new": 12800}]}]})"},
    {"NoteGroupRemoved", [](const Firmware& fw) { return PAIR{base(fw), without_f(fw)}; },
     "header: e_phnum 12 -> 9\n"
     "Shared Data segment: file_size 0x1dc -> 0x154 (-136)\n"
     "note: pid 2 removed: entry 0x00003000, priority 7, stack_size 0x200, stack_address 0x00003200\n"
     "segment 9 (slot f) removed: vaddr 0x00003000, paddr 0x00003000, file_size 0x10, memory_size 0x10, "
     "flags 0x00200005 (R-X)\n"
     "segment 10 (slot f) removed: vaddr 0x00003100, paddr 0x00003100, file_size 0x8, memory_size 0x8, "
     "flags 0x00200006 (RW-)\n"
     "segment 11 (slot f) removed: vaddr 0x00003200, paddr 0x00003200, file_size 0x0, memory_size 0x40, "
     "flags 0x00200006 (RW-)\n"
     "Loaded: 0x224 -> 0x184 bytes from the file (-160), 0x2108 -> 0x20b0 bytes of memory (-88)\n",
     R"({"note": [{"change": "removed", "pid": 2, "file": null,
        "fields": [{"field": "entry", "old": 12288, "new": null},
            {"field": "priority", "old": 7, "new": null}, {"field": "stack_size", "old": 512, "new": null},
            {"field": "stack_address", "old": 12800, "new": null}]}]})"},
    {"NoteGroupChanged", [](const Firmware& fw) {
         const std::string e8 = fw.dir.write("e8.elf", tb::typical(0x2000, 8, 0x400));
         // Only -e's module changes, so segment indices stay the same and the change shows up in
         // the note and in one byte of slot e's segment 7.
         return PAIR{base(fw), fw.merge_with(kernel_options(fw, e8))};
     },
     "note: pid 1: priority 5 -> 8\n"
     "segment 7 (slot e): 1 byte differs, the first at 0x00002103\n" + same_load,
     R"j({"note": [{"change": "changed", "pid": 1, "file": null,
            "fields": [{"field": "priority", "old": 5, "new": 8}]}],
        "segments": [{"change": "changed", "old_index": 7, "new_index": 7, "label": "segment 7 (slot e)",
            "fields": [], "differing_bytes": 1, "first_difference": 8451}]})j"},
    {"SegmentAdded",
     [](const Firmware& fw) { return PAIR{base(fw), fw.merge_with(kernel_options(fw, e_with_far_code(fw)))}; },
     "header: e_phnum 12 -> 13\n"
     "Shared Data segment: file_size 0x1dc -> 0x1fc (+32)\n"
     "segment 9 (slot e) added: vaddr 0x00002800, paddr 0x00002800, file_size 0x8, memory_size 0x8, "
     "flags 0x00100005 (R-X)\n"
     "Loaded: 0x224 -> 0x24c bytes from the file (+40), 0x2108 -> 0x2110 bytes of memory (+8)\n",
     R"j({"segments": [{"change": "added", "old_index": null, "new_index": 9, "label": "segment 9 (slot e)",
            "fields": [{"field": "vaddr", "old": null, "new": 10240}, {"field": "paddr", "old": null, "new": 10240},
                {"field": "file_size", "old": null, "new": 8}, {"field": "memory_size", "old": null, "new": 8},
                {"field": "flags", "old": null, "new": 1048581}], "differing_bytes": 0, "first_difference": null}]})j"},
    {"SegmentRemoved",
     [](const Firmware& fw) { return PAIR{fw.merge_with(kernel_options(fw, e_with_far_code(fw))), base(fw)}; },
     "header: e_phnum 13 -> 12\n"
     "Shared Data segment: file_size 0x1fc -> 0x1dc (-32)\n"
     "segment 9 (slot e) removed: vaddr 0x00002800, paddr 0x00002800, file_size 0x8, memory_size 0x8, "
     "flags 0x00100005 (R-X)\n"
     "Loaded: 0x24c -> 0x224 bytes from the file (-40), 0x2110 -> 0x2108 bytes of memory (-8)\n",
     R"j({"segments": [{"change": "removed", "old_index": 9, "new_index": null, "label": "segment 9 (slot e)",
            "fields": [{"field": "vaddr", "old": 10240, "new": null}, {"field": "paddr", "old": 10240, "new": null},
                {"field": "file_size", "old": 8, "new": null}, {"field": "memory_size", "old": 8, "new": null},
                {"field": "flags", "old": 1048581, "new": null}], "differing_bytes": 0, "first_difference": null}]})j"},
    {"SegmentFieldChanged",
     [](const Firmware& fw) { return PAIR{base(fw), edited(base(fw), phdr_at(6) + 12, 0x9000)}; },
     "segment 6 (slot e): paddr 0x00002000 -> 0x00009000\n" + same_load,
     R"j({"segments": [{"change": "changed", "old_index": 6, "new_index": 6, "label": "segment 6 (slot e)",
        "fields": [{"field": "paddr", "old": 8192, "new": 36864}], "differing_bytes": 0, "first_difference": null}]})j"},
    {"SameLayoutDifferingBytes", [](const Firmware& fw) {
         Bytes after = base(fw);
         // File offset 0x214 lies 4 bytes into the kernel's .text at 0x210, which segment 3 loads
         // at 0x1000, so the report gives 0x00001004.
         after.at(0x210 + 4) ^= 0x10;
         return PAIR{base(fw), after};
     },
     "segment 3 (slot k): 1 byte differs, the first at 0x00001004\n" + same_load,
     R"j({"segments": [{"change": "changed", "old_index": 3, "new_index": 3, "label": "segment 3 (slot k)",
        "fields": [], "differing_bytes": 1, "first_difference": 4100}]})j"},
    {"OtherDifference", [](const Firmware& fw) { return PAIR{base(fw), edited(base(fw), phdr_at(3) + 28, 0x1000)}; },
     "file: the bytes differ from offset 0x000000b2, outside every field compared\n" + same_load,
     R"j({"other_difference": 178})j"},
};

class Diff : public testing::TestWithParam<Case> {};

TEST_P(Diff, IsWrittenAsTextAndAsJson)
{
    const Case& c = GetParam();
    const Firmware fw;
    const PAIR images = c.make(fw);
    const Parsed before(images.before), after(images.after);
    // An empty MODULE_SET compares the images alone, which is why segments are labelled by slot
    // ("slot e") rather than by a module's section.
    const IMAGE_DIFF d = diff_images(before.image, after.image, MODULE_SET{});
    std::ostringstream text, json;
    write_diff_text(text, d);
    EXPECT_EQ(text.str(), c.text);
    write_diff_json(json, "old.elf", "new.elf", d);
    // The row's JSON holds only the fields that the row is about; every key it lists must match
    // exactly, and keys it omits are not checked.
    const Json document = json_of(json.str()), expected = json_of(c.json);
    EXPECT_EQ(document["old"], "old.elf");
    EXPECT_EQ(document["new"], "new.elf");
    // identical is checked on every row, defaulting to false, so a row that expects a difference
    // cannot pass with an identical result.
    EXPECT_EQ(document["identical"], expected.value("identical", false));
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ(document[key], value) << key;
}

// Row names become the test names, so each must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Map, Diff, testing::ValuesIn(cases), [](const auto& info) { return info.param.name; });

// quenlor's .data grown by 4 bytes now touches its .bss: the two share one
// segment, and the image one program header less.
TEST(MapDiff, OfTheExampleListsWhatChangedWithDiffsExitStatus)
{
    Example fw;
    Bytes quenlor = tb::read_file(Example::module("quenlor.elf"));
    // Section header 3 of quenlor (40 bytes per ELF32 header) is its .data. Its sh_size goes from
    // 0x34 to 0x38, so it now touches .bss.
    tb::put32(quenlor, tb::get32(quenlor, tb::E_SHOFF) + 40 * 3 + tb::SH_SIZE, 0x38);
    // The grown module lands in fw.dir under the same base name, and the segment label names this
    // path.
    const std::string grown_module = fw.dir.write("quenlor.elf", quenlor);
    std::vector<std::string> grown_options = Example::module_options(grown_module);
    const std::string grown = fw.dir.path("grown.elf");
    grown_options.insert(grown_options.end(), {"-o", grown});
    ASSERT_EQ(tb::run_tool(grown_options).status, 0);
    // Drops the trailing "-o" and grown, leaving only the module options that follow "--" in the
    // map's command line.
    grown_options.resize(grown_options.size() - 2);

    // Passing the modules lets the diff label segment 9 by section 3 (.data) of the grown module
    // instead of by slot alone.
    std::vector<std::string> diff{"--diff", fw.image, grown, "--"};
    diff.insert(diff.end(), grown_options.begin(), grown_options.end());
    const tb::RunResult r = run_map(diff);
    // Status 1 means the images differ; status 2 is kept for trouble, as the next test checks.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "header: e_phnum 31 -> 30\n"
                     "Shared Data segment: file_size 0x4dc -> 0x4bc (-32)\n"
                     "segment 9 (section 3 (.data) of " + grown_module + "): file_size 0x34 -> 0x38 (+4), "
                     "memory_size 0x34 -> 0x340 (+780)\n"
                     "segment 10 (slot e) removed: vaddr 0x00010318, paddr 0x00010318, file_size 0x0, "
                     "memory_size 0x308, flags 0x00100006 (RW-)\n"
                     "Loaded: 0x2f08 -> 0x2eec bytes from the file (-28), 0xc078 -> 0xc07c bytes of memory (+4)\n");
    // The same comparison again with --json put first. Segment 9 is changed at the same index on
    // both sides, while the removed segment 10 has a null new_index.
    diff.insert(diff.begin(), "--json");
    const Json d = json_of(run_map(diff).out);
    EXPECT_EQ(d["identical"], false);
    std::vector<std::tuple<std::string, Json, Json>> pairs;
    for (const Json& c : d["segments"])
        pairs.emplace_back(c["change"], c["old_index"], c["new_index"]);
    EXPECT_EQ(pairs, (std::vector<std::tuple<std::string, Json, Json>>{{"changed", 9, 9}, {"removed", 10, nullptr}}));
    // 52 and 56 are the 0x34 and 0x38 sizes from the text report.
    EXPECT_EQ(d["segments"][0]["fields"][0], json_of(R"({"field": "file_size", "old": 52, "new": 56})"));

    // An image compared with itself exits 0 and prints nothing at all, with no modules needed.
    const tb::RunResult same = run_map({"--diff", fw.image, fw.image});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out + same.err, "");

    Bytes flipped = tb::read_file(fw.image);
    // Offset 0x614 is where segment 4's file bytes begin, at address 0x8000, so flipping bit 0 of
    // offset 0x624 is reported at 0x00008010.
    flipped.at(0x614 + 0x10) ^= 1; // the kernel's .text, run at 0x8000
    const tb::RunResult bytes = run_map({"--diff", fw.image, fw.dir.write("flipped.elf", flipped)});
    EXPECT_EQ(bytes.status, 1);
    EXPECT_THAT(bytes.out, HasSubstr("segment 4 (slot k): 1 byte differs, the first at 0x00008010\n"));
}

TEST(MapDiff, AgainstThePlainImageListsModeAndNoteAndTroubleIsStatus2)
{
    Example fw;
    const std::string plain = fw.dir.path("plain.elf");
    // merge.sh builds the plain-mode image, using the elf-merge under test through ELF_MERGE.
    ASSERT_EQ(tb::run_program("env", {std::string("ELF_MERGE=") + ELF_MERGE_PATH,
                                      std::string(EXAMPLE_DIR) + "/merge.sh", "plain", plain})
                  .status,
              0);
    const tb::RunResult r = run_map({"--diff", fw.image, plain});
    EXPECT_EQ(r.status, 1);
    // Going from kernel to plain drops the Shared Data segment entirely, so each of its fields
    // reads "none" on the new side.
    EXPECT_THAT(r.out, HasSubstr("header: e_entry 0x00008000 -> 0x00010000, e_phnum 31 -> 25\nmode: kernel -> plain\n"
                                 "Shared Data segment: address 0x00f00000 -> none, memory_size 0x8000 -> none, "
                                 "file_size 0x4dc -> none\n"
                                 "note: pid 1 removed: entry 0x00010000, priority 10, stack_size 0x300, "
                                 "stack_address 0x00010320\n"));
    EXPECT_THAT(r.out, HasSubstr("\nnote: pid 19 removed: "));
    EXPECT_THAT(r.out, HasSubstr("\nsegment 4 (slot k) removed: vaddr 0x00008000, "));

    // Every kind of trouble, elf-merge's own refusal of a module included.
    const std::string missing = fw.dir.path("none.elf");
    // Each trouble pairs a command line with the start of its stderr. The second one is
    // elf-merge's own message about a module, passed on.
    const std::pair<std::vector<std::string>, std::string> troubles[] = {
        {{"--diff", fw.image, missing}, missing + ": cannot open -- No such file or directory\n"},
        {{"--diff", fw.image, plain, "--", "-e", missing},
         "Error opening file " + missing + " -- No such file or directory\n"},
        {{"--diff", fw.image}, "elf-merge-map: --diff compares one OLD image with one NEW image\n"}};
    for (const auto& [args, err] : troubles) {
        const tb::RunResult t = run_map(args);
        EXPECT_EQ(t.status, 2) << t.err;
        // Only the prefix is compared, since more text may follow the first line; an err that is
        // too short still fails the comparison.
        EXPECT_EQ(t.err.substr(0, err.size()), err);
    }
}

} // namespace
