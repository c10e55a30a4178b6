// The Buffers that back memory mapped with memMapPtr. The engine only borrows
// their bytes, so each stays strongly referenced while any part of its region
// is still mapped.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>

namespace tindral {

class MappedBuffers {
 public:
  // Holds `buffer`, which backs [address, address + length), mapped by an
  // engine of `arch`. An entry already stored under the same address stays:
  // part of its region may still be mapped.
  // `detachable`: the Buffer is over an ordinary ArrayBuffer, not a shared one.
  // `host` is where the Buffer's bytes are.
  void Hold(napi_env env, int32_t arch, uint64_t address, uint64_t length, napi_value buffer, const void* host,
            bool detachable);

  // Whether [data, data + length) shares host bytes with a held Buffer: a
  // copy between such bytes and guest memory would overlap itself.
  bool SharesHostBytes(const void* data, size_t length) const {
    return !entries.empty() && length != 0 && SharesHostBytesSlow(static_cast<const uint8_t*>(data), length);
  }

  // Whether a held Buffer could be detached while a run uses its memory.
  bool HasDetachable() const {
    for (const auto& entry : entries) {
      if (entry.second.detachable) return true;
    }
    return false;
  }

  // After a successful unmap of [address, address + size) by an engine of
  // `arch`: releases every Buffer whose region the engine no longer maps at
  // all. An unmap of size 0 unmapped nothing.
  void ReleaseUnmapped(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size);

  // Releases every Buffer whose region the engine no longer maps at all.
  void ReleaseAllUnmapped(uc_engine* engine) { ReleaseOverlapping(engine, 0, UINT64_MAX); }

  bool Empty() const { return entries.empty(); }

  // A Buffer whose ArrayBuffer was detached (transferred) no longer owns the
  // memory its region uses: such regions are unmapped before the engine can
  // touch them again.
  void UnmapDetached(napi_env env, uc_engine* engine) {
    if (!entries.empty()) UnmapDetachedEntries(env, engine);
  }

  void ReleaseAll() { entries.clear(); }

 private:
  void UnmapDetachedEntries(napi_env env, uc_engine* engine);
  bool SharesHostBytesSlow(const uint8_t* data, size_t length) const;
  // Releases the Buffers of entries overlapping [first, last] whose region
  // the engine no longer maps at all.
  void ReleaseOverlapping(uc_engine* engine, uint64_t first, uint64_t last);

  // Entries are kept under the addresses the library lists their regions at
  // (ListedAddress), which is what they are matched against.
  struct Entry {
    uint64_t last;  // inclusive end of the region
    Napi::Reference<Napi::Value> buffer;
    const uint8_t* host;  // the Buffer's bytes, `length` of them
    uint64_t length;
    bool detachable;
  };
  // By start address; several entries may share one after partial unmaps.
  std::multimap<uint64_t, Entry> entries;
};

}  // namespace tindral
