#include "host_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <memory>

#include "../engine/errors.h"
#include "../module/module_data.h"

namespace tindral {

uint64_t LargestBuffer() {
  // Node.js 18 and 20. Later versions allow more, but the library copies
  // far less than that at once anyway.
  return 0x100000000ULL;
}

bool HostCanBack(uint64_t size) {
  if (size > SIZE_MAX) return false;
  void* probe = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, static_cast<size_t>(size));
  return true;
}

namespace {

using RegionList = std::unique_ptr<uc_mem_region, decltype(&uc_free)>;

RegionList Regions(uc_engine* engine, uint32_t& count) {
  uc_mem_region* regions = nullptr;
  count = 0;
  if (uc_mem_regions(engine, &regions, &count) != UC_ERR_OK) {
    regions = nullptr;
    count = 0;
  }
  return RegionList(regions, &uc_free);
}

}  // namespace

bool RoomForRegions(uc_engine* engine, uint32_t added) {
  size_t page = 0;
  if (uc_query(engine, UC_QUERY_PAGE_SIZE, &page) != UC_ERR_OK || page == 0) return true;
  uint32_t count = 0;
  Regions(engine, count);
  return static_cast<uint64_t>(count) + added <= page - 1;
}

uint64_t ListedAddress(int32_t arch, uint64_t address) {
  if (arch == UC_ARCH_MIPS && address >= 0x80000000 && address <= 0xBFFFFFFF) return address & 0x1FFFFFFF;
  return address;
}

uint32_t SplitsOf(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size) {
  if (size == 0) return 0;
  address = ListedAddress(arch, address);
  const uint64_t last = address + (size - 1) < address ? UINT64_MAX : address + (size - 1);
  uint32_t count = 0;
  RegionList regions = Regions(engine, count);
  uint32_t splits = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uc_mem_region& region = regions.get()[i];
    if (region.begin < address && address <= region.end) splits++;
    if (region.begin <= last && last < region.end) splits++;
  }
  return splits;
}

bool RangeMapped(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t rights) {
  if (size == 0) return true;
  address = ListedAddress(arch, address);
  if (address + (size - 1) < address) return false;
  uint32_t count = 0;
  RegionList owned = Regions(engine, count);
  const uc_mem_region* regions = owned.get();
  // Regions come sorted and never overlap: walk them from `address` on.
  uint64_t next = address;
  const uint64_t last = address + (size - 1);
  for (uint32_t i = 0; i < count; i++) {
    if (regions[i].end < next) continue;
    if (regions[i].begin > next || (regions[i].perms & rights) != rights) return false;
    if (regions[i].end >= last) return true;
    next = regions[i].end + 1;
  }
  return false;
}

uint64_t PageSize(uc_engine* engine) {
  size_t page = 0;
  if (uc_query(engine, UC_QUERY_PAGE_SIZE, &page) != UC_ERR_OK || page == 0) return 4096;
  return page;
}

uc_err MapArgumentRefusal(uint64_t address, uint64_t size, uint32_t perms, uint64_t page) {
  const uint64_t offPage = page - 1;
  if (size == 0 || address + (size - 1) < address) return UC_ERR_ARG;
  if ((address & offPage) != 0 || (size & offPage) != 0) return UC_ERR_ARG;
  if ((perms & ~static_cast<uint32_t>(UC_PROT_ALL)) != 0) return UC_ERR_ARG;
  return UC_ERR_OK;
}

uc_err MapRefusal(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t perms) {
  if (uc_err err = MapArgumentRefusal(address, size, perms, PageSize(engine)); err != UC_ERR_OK) return err;
  const uint64_t first = ListedAddress(arch, address);
  const uint64_t last = first + (size - 1) < first ? UINT64_MAX : first + (size - 1);
  uint32_t count = 0;
  RegionList regions = Regions(engine, count);
  for (uint32_t i = 0; i < count; i++) {
    if (regions.get()[i].begin <= last && first <= regions.get()[i].end) return UC_ERR_MAP;
  }
  return UC_ERR_OK;
}

uc_err ChangeRefusal(uc_engine* engine, int32_t arch, uint64_t address, uint64_t size, uint32_t perms) {
  if (size == 0) return UC_ERR_OK;
  const uint64_t offPage = PageSize(engine) - 1;
  if ((address & offPage) != 0 || (size & offPage) != 0) return UC_ERR_ARG;
  if ((perms & ~static_cast<uint32_t>(UC_PROT_ALL)) != 0) return UC_ERR_ARG;
  return RangeMapped(engine, arch, address, size) ? UC_ERR_OK : UC_ERR_NOMEM;
}

namespace {

// A Buffer made by napi_create_buffer costs an ArrayBuffer and its backing
// store each time, several times what a small read itself costs. Small
// copies take a slice of the runtime's Buffer pool instead, as
// Buffer.allocUnsafe does for script code. Whatever that call returns is
// used only if it is a Buffer of exactly the size asked for.

napi_value NewPooledBuffer(napi_env env, size_t size, void** data) {
  ModuleData& module = GetModuleData(env);
  if (module.allocUnsafe.IsEmpty()) return nullptr;
  napi_value allocUnsafe = nullptr;
  napi_value argument = nullptr;
  napi_value buffer = nullptr;
  if (napi_get_reference_value(env, module.allocUnsafe.operator napi_ref(), &allocUnsafe) != napi_ok ||
      allocUnsafe == nullptr || napi_create_uint32(env, static_cast<uint32_t>(size), &argument) != napi_ok) {
    return nullptr;
  }
  // Buffer.allocUnsafe does not look at its receiver.
  if (napi_call_function(env, allocUnsafe, allocUnsafe, 1, &argument, &buffer) != napi_ok) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    return nullptr;
  }
  // napi_get_buffer_info refuses what is not a Buffer.
  size_t length = 0;
  if (napi_get_buffer_info(env, buffer, data, &length) != napi_ok || length != size) return nullptr;
  return buffer;
}

}  // namespace

napi_value NewSmallCopyBuffer(napi_env env, size_t size, void** data) {
  if (size != 0 && size <= kPooledCopy) {
    if (napi_value pooled = NewPooledBuffer(env, size, data)) return pooled;
  }
  return NewCopyBuffer(env, size, data);
}

napi_value NewCopyBuffer(napi_env env, size_t size, void** data) {
  // The runtime aborts the process when it cannot allocate a Buffer's
  // memory. A large one is asked of the host first: a refusal there (an
  // address-space limit, overcommit) becomes an error instead. The probe
  // touches no page, and its block is what the Buffer most likely gets.
  if (size >= kLargeCopy) {
    void* probe = std::malloc(size);
    if (probe == nullptr) return nullptr;
    std::free(probe);
  }
  // Whatever the runtime refuses becomes an error without its code.
  return NewResultBuffer(env, size, data);
}

namespace {

constexpr uint64_t kCopyPiece = 0x40000000;

}  // namespace

uc_err ReadInPieces(uc_engine* engine, uint64_t address, void* data, uint64_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const uint64_t piece = size < kCopyPiece ? size : kCopyPiece;
    uc_err err = uc_mem_read(engine, address, bytes, static_cast<size_t>(piece));
    if (err != UC_ERR_OK) return err;
    address += piece;
    bytes += piece;
    size -= piece;
  }
  return UC_ERR_OK;
}

uc_err WriteInPieces(uc_engine* engine, uint64_t address, const void* data, uint64_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const uint64_t piece = size < kCopyPiece ? size : kCopyPiece;
    uc_err err = uc_mem_write(engine, address, bytes, static_cast<size_t>(piece));
    if (err != UC_ERR_OK) return err;
    address += piece;
    bytes += piece;
    size -= piece;
  }
  return UC_ERR_OK;
}

}  // namespace tindral
