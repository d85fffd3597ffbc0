// SPDX-License-Identifier: MIT
// --check: every finding on one image, in the order they are reported.
#include "check.h"

#include "options.h"

namespace {

LINES sha256_check(const std::string& wanted, const MAP_IMAGE& image)
{
    if (wanted.empty())
        return {};
    const std::string digest = sha256_hex(image.bytes, image.size);
    if (digest == wanted)
        return {};
    return {"SHA-256 is " + digest + ", expected " + wanted};
}

} // namespace

// The comparison with elf-merge's output comes first, even for an image
// that cannot be parsed: a changed e_phoff is named as such, not only as a
// table that runs past the end. Then the checks of what a loader finds,
// which work out for themselves what must be where.
LINES run_checks(const MAP_OPTIONS& options, const std::vector<uint8_t>& bytes, const MAP_IMAGE& image,
                 const LINES& parse_faults, const MODULE_SET& set)
{
    LINES lines = set.given ? compare_with_expected(bytes.data(), bytes.size(), set) : LINES{};
    append_lines(lines, parse_faults);
    if (!parse_faults.empty())
        return lines;
    append_lines(lines, check_image(image, set));
    if (set.given)
        append_lines(lines, check_against_modules(image, set));
    append_lines(lines, check_regions(image, options.regions, set));
    append_lines(lines, sha256_check(options.sha256, image));
    return lines;
}
