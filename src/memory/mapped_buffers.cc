#include "mapped_buffers.h"

#include <vector>

namespace tindral {

namespace {

bool Overlaps(uint64_t firstA, uint64_t lastA, uint64_t firstB, uint64_t lastB) {
  return firstA <= lastB && firstB <= lastA;
}

// Inclusive end of [address, address + size), saturating at the top of the
// address space; size 0 is treated as one byte.
uint64_t LastAddress(uint64_t address, uint64_t size) {
  if (size == 0) return address;
  uint64_t last = address + (size - 1);
  return last < address ? UINT64_MAX : last;
}

}  // namespace

void MappedBuffers::Hold(napi_env env, uint64_t address, uint64_t length, napi_value buffer) {
  Entry entry{LastAddress(address, length), Napi::Persistent(Napi::Value(env, buffer))};
  entries.insert_or_assign(address, std::move(entry));
}

void MappedBuffers::ReleaseUnmapped(uc_engine* engine, uint64_t address, uint64_t size) {
  if (entries.empty()) return;
  const uint64_t unmappedLast = LastAddress(address, size);

  std::vector<uint64_t> candidates;
  for (const auto& [first, entry] : entries) {
    if (Overlaps(first, entry.last, address, unmappedLast)) candidates.push_back(first);
  }
  if (candidates.empty()) return;

  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(engine, &regions, &count) != UC_ERR_OK) return;  // keep everything
  for (uint64_t first : candidates) {
    const uint64_t last = entries.at(first).last;
    bool stillMapped = false;
    for (uint32_t i = 0; i < count && !stillMapped; i++) {
      stillMapped = Overlaps(first, last, regions[i].begin, regions[i].end);
    }
    if (!stillMapped) entries.erase(first);
  }
  uc_free(regions);
}

}  // namespace tindral
