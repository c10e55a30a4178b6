// What the host has to give for guest memory: whether a mapping of a given
// size can be backed at all, whether a range is mapped, and the Buffers that
// receive copies of guest memory.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>

namespace tindral {

// The largest size uc_mem_read and uc_mem_write accept; above it they fail
// with UC_ERR_ARG.
constexpr uint64_t kLargestLibraryCopy = 0x7FFFFFFF;

// buffer.constants.MAX_LENGTH of the Node.js versions this module is built
// for: the largest Buffer the runtime can create.
uint64_t LargestBuffer();

// Whether the host would give the library the memory a mapping of `size`
// bytes asks for. The library backs each mapping with one anonymous memory
// mapping of that size and leaves the engine broken when it fails, so the
// same request is made (and given back) first.
bool HostCanBack(uint64_t size);

// Whether the engine can hold `added` more regions. The library aborts the
// process once an engine would hold as many regions as its page size in
// bytes (4095 regions with 4 KiB pages, 1023 with ARM's 1 KiB pages).
bool RoomForRegions(uc_engine* engine, uint32_t added);

// The address at which the library lists (in uc_mem_regions) memory that a
// call made at `address` reaches. MIPS engines map kseg0 and kseg1
// (0x80000000 to 0xbfffffff) at their physical address, the low 29 bits;
// every other address is listed as it is. Whatever matches addresses of the
// script against the region list goes through this first.
uint64_t ListedAddress(int32_t arch, uint64_t address);

// How many regions a change of [address, address + size) can add by
// splitting the regions it starts or ends inside.
uint32_t SplitsOf(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size);

// Whether every byte of [address, address + size) lies in a mapped region
// (one that grants every bit of `rights`, when given).
bool RangeMapped(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t rights = 0);

// The engine's page size in bytes (4096 if the library does not say).
uint64_t PageSize(uc_engine* engine);

// The library's own refusals of a mapping's arguments, in its order, which
// decide before any guard of the module's: size 0, a range that wraps
// around 2^64, an address or size off the page size, and unknown protection
// bits are UC_ERR_ARG. UC_ERR_OK if it would take them.
uc_err MapArgumentRefusal(uint64_t address, uint64_t size, uint32_t perms, uint64_t page);

// What uc_mem_map (and uc_mem_map_ptr) refuse before anything is allocated:
// the argument refusals, then a range that overlaps a mapped region
// (UC_ERR_MAP).
uc_err MapRefusal(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t perms);

// What uc_mem_unmap and uc_mem_protect refuse before they change anything:
// an address or size off the page size, unknown protection bits (UC_ERR_ARG),
// then a range that is not mapped throughout (UC_ERR_NOMEM). Size 0 changes
// nothing and is no refusal. Unmaps pass UC_PROT_ALL as `perms`.
uc_err ChangeRefusal(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t perms);

// Copies from this size on are checked against the mapped regions before
// their Buffer is allocated, and their allocation is tried on the host first.
constexpr size_t kLargeCopy = 64 * 1024;

// A Buffer of `size` bytes for a copy of guest memory, its bytes in `data`.
// Returns nullptr when the memory cannot be had (nothing to clean up).
napi_value NewCopyBuffer(napi_env env, size_t size, void** data);

// The same, for copies that may come from the runtime's Buffer pool (up to
// kPooledCopy bytes). That goes through a script function, Buffer.allocUnsafe
// as it was when the module was loaded, which a script could have replaced
// before: callers check their engine again afterwards.
constexpr size_t kPooledCopy = 1024;
napi_value NewSmallCopyBuffer(napi_env env, size_t size, void** data);

// Reads [address, address + size) into `data`, and writes `data` there, in
// pieces the library accepts.
uc_err ReadInPieces(uc_engine* engine, uint64_t address, void* data, uint64_t size);
uc_err WriteInPieces(uc_engine* engine, uint64_t address, const void* data, uint64_t size);

}  // namespace tindral
