// The automatic mapping of invalid-memory hooks: a fault at an unmapped
// user-space address maps the pages it touches (read, write, execute), and
// the library retries the access.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

namespace tindral {

// The first page stays unmapped, so that null pointers still fault.
constexpr uint64_t kAutoMapLowest = 0x1000;
// User-space addresses only (the lower half of a 48-bit address space).
constexpr uint64_t kAutoMapHighest = 0x7FFFFFFFFFFF;
// Regions one run may map; counted again from 0 at each run start and by
// stateRestore.
constexpr int32_t kAutoMapsPerRun = 1000;
// When the engine cannot tell its page size.
constexpr uint64_t kAutoMapDefaultPage = 4096;

// Maps what an access of `size` bytes at `address` needs, within the limits
// above; true when the library may retry the access. `maps` is the run's
// count of regions mapped so far.
bool AutoMap(uc_engine* uc, uint64_t address, int size, std::atomic<int32_t>& maps);

}  // namespace tindral
