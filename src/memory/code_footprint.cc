/*
 * Collects the address ranges seen as executable into a sorted list of disjoint, inclusive ranges;
 * TakeIn reads the engine's regions and Add merges each one, never dropping an address already
 * covered.
 */
#include "code_footprint.h"

#include <algorithm>

namespace tindral {

void CodeFootprint::TakeIn(uc_engine* engine, bool mapped) {
  if (!layoutChanged_ && !mapped) return;
  layoutChanged_ = false;
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(engine, &regions, &count) != UC_ERR_OK) {
    // Nothing known: the whole address space may hold code.
    Add(0, UINT64_MAX);
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    if ((regions[i].perms & UC_PROT_EXEC) != 0) Add(regions[i].begin, regions[i].end);
  }
  uc_free(regions);
}

void CodeFootprint::Add(uint64_t first, uint64_t last) {
  // Already covered: the common case, after every run of an unchanged layout.
  for (const Range& range : ranges_) {
    if (range.first <= first && last <= range.last) return;
  }
  ranges_.push_back(Range{first, last});
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> merged;
  merged.reserve(ranges_.size());
  for (const Range& range : ranges_) {
    // Touching ranges join too: 0-0xFFF and 0x1000-0x1FFF become 0-0x1FFF. UINT64_MAX is tested
    // first because adding 1 to it would wrap to 0.
    if (!merged.empty() && (merged.back().last == UINT64_MAX || range.first <= merged.back().last + 1)) {
      // The next range may end inside the previous one, so the larger end is kept.
      merged.back().last = std::max(merged.back().last, range.last);
    } else {
      merged.push_back(range);
    }
  }
  ranges_.swap(merged);
}

}  // namespace tindral
