// SPDX-License-Identifier: MIT
// --check with --region and --load-region: every segment inside a memory
// of its kind, and no memory over its size.
#include "check.h"

#include <algorithm>
#include <cinttypes>

namespace {

// The sum is taken in 64 bits so that a region ending at 4 GiB does not wrap: start 0xFFFF0000
// with size 0x10000 gives 0x100000000.
uint64_t region_end(const REGION& r)
{
    return uint64_t{r.start} + r.size;
}

// A range that starts in a region but ends past it names that region.
void check_fit(const MAP_IMAGE& image, const LOAD_RANGE& range, const std::vector<REGION>& regions, REGION_KIND kind,
               const MODULE_SET& set, LINES& out)
{
    // Holds the first region of this kind, in list order, that holds the range's start; the
    // message names that region.
    const REGION* start_in = nullptr;
    for (const REGION& r : regions) {
        if (r.kind != kind || !region_holds(r, range.start))
            continue;
        // The end is exclusive, so a range ending exactly at the region's end fits, and one
        // fitting region ends the check with no line.
        if (range.end <= region_end(r))
            return;
        start_in = start_in ? start_in : &r;
    }
    const std::string segment = segment_label(image, range.entry, set);
    const char* name = region_kind_name(kind);
    if (!start_in)
        add(out, "%s: %s range [0x%08" PRIx32 ", 0x%08" PRIx64 ") lies in no %s region", segment.c_str(), name,
            range.start, range.end, name);
    else
        add(out, "%s: %s range [0x%08" PRIx32 ", 0x%08" PRIx64 ") runs past the end of %s region %s [0x%08" PRIx32
                 ", 0x%08" PRIx64 ")",
            segment.c_str(), name, range.start, range.end, name, start_in->name.c_str(), start_in->start,
            region_end(*start_in));
}

// Names the segment whose bytes take the region over its size.
void check_budget(const MAP_IMAGE& image, const std::vector<LOAD_RANGE>& ranges, const REGION& r,
                  const MODULE_SET& set, LINES& out)
{
    uint64_t used = 0;
    for (const LOAD_RANGE& range : ranges) {
        if (!region_holds(r, range.start))
            continue;
        // A range's bytes count whole against the region its start lies in, even where they run
        // past its end.
        used += range.end - range.start;
        // The first range that takes the running total past the size is named, and each region
        // reports at most one line.
        if (used <= r.size)
            continue;
        add(out, "%s region %s [0x%08" PRIx32 ", 0x%08" PRIx64 ") is over budget: %s brings its use to %" PRIu64
                 " bytes, more than its %" PRIu32,
            region_kind_name(r.kind), r.name.c_str(), r.start, region_end(r),
            segment_label(image, range.entry, set).c_str(), used, r.size);
        return;
    }
}

} // namespace

LINES check_regions(const MAP_IMAGE& image, const std::vector<REGION>& regions, const MODULE_SET& set)
{
    LINES out;
    // Run regions are checked before load regions, and a kind with no regions listed is skipped,
    // so its ranges are never reported as lying in no region.
    for (const REGION_KIND kind : {REGION_KIND::run, REGION_KIND::load}) {
        if (std::none_of(regions.begin(), regions.end(), [&](const REGION& r) { return r.kind == kind; }))
            continue;
        // The ranges are worked out once per kind, and both the fit and budget checks read them in
        // this order.
        const std::vector<LOAD_RANGE> ranges = sorted_load_ranges(image.phdrs, kind);
        for (const LOAD_RANGE& range : ranges)
            check_fit(image, range, regions, kind, set, out);
        for (const REGION& r : regions)
            if (r.kind == kind)
                check_budget(image, ranges, r, set, out);
    }
    return out;
}
