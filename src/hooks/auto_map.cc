#include "auto_map.h"

#include "../memory/host_memory.h"

namespace tindral {

namespace {

// Page-aligned span covering [address, address + size), at least one page.
void Span(uint64_t address, int size, uint64_t page, uint64_t& base, uint64_t& length) {
  base = address / page * page;
  const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(size));
  length = (extended - base - 1 + address + page) / page * page;
  if (length == 0) length = page;
}

}  // namespace

bool AutoMap(uc_engine* uc, uint64_t address, int size, std::atomic<int32_t>& maps) {
  // One unsigned comparison for the range [kAutoMapLowest, kAutoMapHighest].
  if (address - kAutoMapLowest > kAutoMapHighest - kAutoMapLowest) return false;
  if (maps.load(std::memory_order_relaxed) >= kAutoMapsPerRun) return false;

  size_t page = 0;
  uc_query(uc, UC_QUERY_PAGE_SIZE, &page);
  if (page == 0) page = kAutoMapDefaultPage;
  uint64_t base = 0;
  uint64_t length = 0;
  Span(address, size, page, base, length);
  // The library aborts once an engine holds too many regions.
  if (!RoomForRegions(uc, 1) || uc_mem_map(uc, base, length, UC_PROT_ALL) != UC_ERR_OK) return false;
  maps.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace tindral
