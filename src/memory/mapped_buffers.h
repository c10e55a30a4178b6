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
  // Holds `buffer`, which backs [address, address + length); replaces (and
  // releases) an entry already stored under `address`.
  void Hold(napi_env env, uint64_t address, uint64_t length, napi_value buffer);

  // After a successful unmap of [address, address + size): releases every
  // Buffer whose region the engine no longer maps at all.
  void ReleaseUnmapped(uc_engine* engine, uint64_t address, uint64_t size);

  void ReleaseAll() { entries.clear(); }
  bool Empty() const { return entries.empty(); }

 private:
  struct Entry {
    uint64_t last;  // inclusive end of the region
    Napi::Reference<Napi::Value> buffer;
  };
  std::map<uint64_t, Entry> entries;
};

}  // namespace tindral
