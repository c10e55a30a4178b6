// mmioMap: guest memory whose every access calls a device's callbacks.
#include "devices.h"

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../hooks/held_call.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trampolines.h"
#include "host_memory.h"

namespace tindral {

// Defined here rather than in the header because destroying a vector of unique_ptr<HookEntry>
// needs the complete type, which the header only forward-declares.
Devices::Devices() = default;
Devices::~Devices() = default;

// Either record may be null. The range is stored even when both are, so Empty() can be false while
// Any() is false too.
void Devices::Add(std::unique_ptr<HookEntry> read, std::unique_ptr<HookEntry> write, uint64_t begin, uint64_t last) {
  if (read != nullptr) entries.push_back(std::move(read));
  if (write != nullptr) entries.push_back(std::move(write));
  ranges[begin] = last;
}

// Rebuilds the range map without [begin, last], keeping what sticks out on either side. Unmapping
// [0x2000, 0x2FFF] from a device at [0x1000, 0x4FFF] leaves [0x1000, 0x1FFF] and [0x3000, 0x4FFF].
// The callback records in `entries` are not touched.
void Devices::Unmapped(uint64_t begin, uint64_t last) {
  std::map<uint64_t, uint64_t> kept;
  for (const auto& [first, end] : ranges) {
    if (end < begin || first > last) {
      kept[first] = end;
      continue;
    }
    // Neither bound can wrap: first < begin means begin is above 0, and end > last means last is
    // below the maximum.
    if (first < begin) kept[first] = begin - 1;
    if (end > last) kept[last + 1] = end;
  }
  ranges.swap(kept);
}

bool Devices::Overlaps(uint64_t begin, uint64_t last) const {
  for (const auto& [first, end] : ranges) {
    if (first <= last && begin <= end) return true;
  }
  return false;
}

void Devices::DeactivateAll() {
  for (auto& entry : entries) DeactivateHook(*entry);
}

void Devices::Clear() {
  entries.clear();
  ranges.clear();
}

namespace {

// A device callback: a function, or null (or undefined) for none.
bool DeviceCallback(napi_env env, napi_value value, const char* text) {
  const napi_valuetype type = TypeOf(env, value);
  if (type == napi_null || type == napi_undefined) return false;
  if (type != napi_function) ThrowTypeError(env, text);
  return true;
}

}  // namespace

Napi::Value EngineWrap::MmioMap(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 4, "Expected 4 arguments: address, size, read, write");
  const uint64_t address = ToAddress(env, info[0], "address");
  const uint64_t size = ToLenient64(env, info[1]);
  const bool reads = DeviceCallback(env, info[2], "read must be a function or null");
  const bool writes = DeviceCallback(env, info[3], "write must be a function or null");

  // The library's own refusals first (size, alignment, overlap), then the
  // region limit, past which it would abort.
  uc_err err = MapRefusal(handle, arch, address, size, UC_PROT_ALL);
  if (err == UC_ERR_OK && !RoomForRegions(handle, 1)) err = UC_ERR_RESOURCE;
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to map device memory", err);

  auto entryFor = [&](napi_value callback, HeldShape shape) {
    auto entry = std::make_unique<HookEntry>();
    entry->engine = this;
    entry->kind = HookKind::Device;
    entry->held = true;
    entry->shape = shape;
    entry->threadSafeFunction.Create(env, callback, "UnicornDevice", entry.get(), &DeliverHeld);
    entry->callback = Napi::Persistent(Napi::Function(env, callback));
    return entry;
  };
  // The records exist before the mapping because the library is given their raw pointers. Moving
  // the unique_ptrs into `devices` later leaves the records at the same heap address.
  std::unique_ptr<HookEntry> read = reads ? entryFor(info[2], HeldShape::DeviceRead) : nullptr;
  std::unique_ptr<HookEntry> write = writes ? entryFor(info[3], HeldShape::DeviceWrite) : nullptr;
  err = uc_mmio_map(handle, address, size, reads ? &onDeviceRead : nullptr, read.get(),
                    writes ? &onDeviceWrite : nullptr, write.get());
  // The records are still owned by this function and are destroyed when it is left, so their hooks
  // are deactivated first.
  if (err != UC_ERR_OK) {
    if (read != nullptr) DeactivateHook(*read);
    if (write != nullptr) DeactivateHook(*write);
    ThrowEngineError(env, "Failed to map device memory", err);
  }
  // On MIPS a device mapped at 0xA0001000 with size 0x1000 is recorded as [0x1000, 0x1FFF]. The
  // end cannot wrap, since MapRefusal has already turned down size 0 and wrapping ranges.
  const uint64_t listed = ListedAddress(arch, address);
  devices.Add(std::move(read), std::move(write), listed, listed + (size - 1));
  changeTracker.Forget();
  return info.Env().Undefined();
}

}  // namespace tindral
