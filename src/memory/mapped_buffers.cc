/*
 * Keeps JavaScript Buffers alive while an engine uses their bytes as guest memory, and takes that
 * memory out of the engine once the bytes are gone. Hold stores a strong reference for each
 * mapping. UnmapDetachedEntries unmaps a detached Buffer's range and then drops its entry, while
 * ReleaseOverlapping runs after an unmap and drops just the entries the region list no longer
 * shows. Guest ranges here have inclusive ends and use listed addresses.
 */
#include "mapped_buffers.h"

#include <vector>

#include "host_memory.h"

namespace tindral {

namespace {

bool Overlaps(uint64_t firstA, uint64_t lastA, uint64_t firstB, uint64_t lastB) {
  return firstA <= lastB && firstB <= lastA;
}

// Inclusive end of [address, address + size), saturating at the top of the
// address space; size 0 is treated as one byte.
uint64_t LastAddress(uint64_t address, uint64_t size) {
  if (size == 0) return address;
  // For address 0xFFFFFFFFFFFFF000 and size 0x2000 the sum wraps to 0xFFF, which is below the
  // address, so the end becomes UINT64_MAX.
  uint64_t last = address + (size - 1);
  return last < address ? UINT64_MAX : last;
}

// Unmaps whatever part of [first, last] is still mapped, region by region
// (an unmap across a hole would be refused as a whole).
void UnmapRange(uc_engine* engine, uint64_t first, uint64_t last) {
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(engine, &regions, &count) != UC_ERR_OK) return;
  // The list is a copy made by the library, so unmapping inside the loop does not disturb it.
  for (uint32_t i = 0; i < count; i++) {
    if (!Overlaps(first, last, regions[i].begin, regions[i].end)) continue;
    // Clips the region to the range: for [0x1000, 0x4FFF] and a region [0x3000, 0x7FFF], only
    // 0x2000 bytes from 0x3000 are unmapped.
    const uint64_t from = regions[i].begin > first ? regions[i].begin : first;
    const uint64_t to = regions[i].end < last ? regions[i].end : last;
    uc_mem_unmap(engine, from, to - from + 1);
  }
  uc_free(regions);
}

}  // namespace

void MappedBuffers::Hold(napi_env env, int32_t arch, uint64_t address, uint64_t length, napi_value buffer,
                         const void* host, bool detachable) {
  const uint64_t listed = ListedAddress(arch, address);
  Entry entry{LastAddress(listed, length), Napi::Persistent(Napi::Value(env, buffer)),
              static_cast<const uint8_t*>(host), length, detachable};
  entries.emplace(listed, std::move(entry));
}

bool MappedBuffers::SharesHostBytesSlow(const uint8_t* data, size_t length) const {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (const auto& [listed, entry] : entries) {
    const auto host = reinterpret_cast<uintptr_t>(entry.host);
    // Half-open test on integers, as the pointers may belong to unrelated blocks. With a held
    // Buffer at 0x5000 of length 0x1000, two bytes at 0x5FFF overlap and bytes from 0x6000 on do
    // not.
    if (begin < host + entry.length && host < begin + length) return true;
  }
  return false;
}

void MappedBuffers::UnmapDetachedEntries(napi_env env, uc_engine* engine) {
  for (auto it = entries.begin(); it != entries.end();) {
    napi_value arrayBuffer = nullptr;
    bool detached = false;
    napi_value buffer = it->second.buffer.Value();
    // A query that fails counts as not detached, so the entry and its mapping stay.
    if (napi_get_typedarray_info(env, buffer, nullptr, nullptr, nullptr, &arrayBuffer, nullptr) == napi_ok &&
        arrayBuffer != nullptr && napi_is_detached_arraybuffer(env, arrayBuffer, &detached) == napi_ok &&
        detached) {
      UnmapRange(engine, it->first, it->second.last);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

void MappedBuffers::ReleaseUnmapped(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size) {
  // LastAddress would turn size 0 into a one-byte range.
  if (size == 0) return;
  const uint64_t first = ListedAddress(arch, address);
  ReleaseOverlapping(engine, first, LastAddress(first, size));
}

void MappedBuffers::ReleaseOverlapping(uc_engine* engine, uint64_t first, uint64_t last) {
  if (entries.empty()) return;
  std::vector<decltype(entries)::iterator> candidates;
  // Scans every entry, because one that starts below `first` may still reach into the range.
  // Erasing from a multimap leaves other iterators valid, so the candidates can be erased one by
  // one later.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (Overlaps(it->first, it->second.last, first, last)) candidates.push_back(it);
  }
  if (candidates.empty()) return;

  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(engine, &regions, &count) != UC_ERR_OK) return;  // keep everything
  for (auto it : candidates) {
    bool stillMapped = false;
    for (uint32_t i = 0; i < count && !stillMapped; i++) {
      // Tests the entry's whole range, not just the part unmapped: an entry [0x1000, 0x3FFF] that
      // lost its first page is kept while [0x2000, 0x3FFF] is listed.
      stillMapped = Overlaps(it->first, it->second.last, regions[i].begin, regions[i].end);
    }
    if (!stillMapped) entries.erase(it);
  }
  uc_free(regions);
}

}  // namespace tindral
