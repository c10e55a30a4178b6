// Mapping, protection, reading, writing and listing of guest memory.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../module/module_data.h"
#include "host_memory.h"

#include <cstring>
#include <string>
#include <vector>

namespace tindral {

namespace {

// A Buffer shared with the guest in place must keep its memory for as long
// as it is mapped. Memory of a SharedArrayBuffer can neither move nor shrink.
// An ordinary ArrayBuffer is refused when it can be resized, and is marked so
// that postMessage and structuredClone refuse to transfer it; without the
// means to mark it (the module was not loaded through its entry point) it is
// refused too. Returns whether the Buffer's memory could still be detached
// by other means (streams, WebAssembly), which asynchronous runs refuse.
bool KeepInPlace(napi_env env, napi_value buffer) {
  napi_value arrayBuffer = nullptr;
  Check(env, napi_get_typedarray_info(env, buffer, nullptr, nullptr, nullptr, &arrayBuffer, nullptr));
  if (!IsArrayBuffer(env, arrayBuffer)) return false;

  ModuleData& data = GetModuleData(env);
  if (!data.resizable.IsEmpty()) {
    napi_value resizable = nullptr;
    bool isResizable = false;
    Check(env, napi_call_function(env, arrayBuffer, data.resizable.Value(), 0, nullptr, &resizable));
    Check(env, napi_get_value_bool(env, resizable, &isResizable));
    if (isResizable) ThrowTypeError(env, "data must not be backed by a resizable ArrayBuffer");
  }
  if (data.markAsUntransferable.IsEmpty()) {
    ThrowError(env, "memMapPtr needs the module loaded through its package entry point");
  }
  napi_value ignored = nullptr;
  Check(env, napi_call_function(env, data.markAsUntransferable.Value(), data.markAsUntransferable.Value(), 1,
                                &arrayBuffer, &ignored));
  return true;
}

}  // namespace

Napi::Value EngineWrap::MemMap(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 3, "Expected 3 arguments: address, size, perms");
  const uint64_t address = ToAddress(env, info[0], "address");
  const uint64_t size = ToLenient64(env, info[1]);
  const uint32_t perms = ToUint32(env, info[2]);

  mappedBuffers.UnmapDetached(env, handle);
  // What the library refuses itself comes first. Then: a mapping the host
  // cannot back would fail inside the library and leave the engine unable to
  // map anything again; one region too many aborts it.
  uc_err err = MapRefusal(handle, arch, address, size, perms);
  if (err == UC_ERR_OK && !HostCanBack(size)) err = UC_ERR_NOMEM;
  if (err == UC_ERR_OK && !RoomForRegions(handle, 1)) err = UC_ERR_RESOURCE;
  // Noted whatever comes of it: a refused call may have changed part of the layout.
  codeFootprint.NoteLayoutChange();
  if (err == UC_ERR_OK) err = uc_mem_map(handle, address, size, perms);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to map memory", err);
  changeTracker.Forget();
  return info.Env().Undefined();
}

Napi::Value EngineWrap::MemMapPtr(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 3, "Expected 3 arguments: address, data, perms");
  const uint64_t address = ToAddress(env, info[0], "address");
  const ByteView data = ToBufferView(env, info[1]);
  const uint32_t perms = ToUint32(env, info[2]);

  const bool detachable = KeepInPlace(env, info[1]);
  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = data.data == nullptr ? UC_ERR_ARG : MapRefusal(handle, arch, address, data.length, perms);
  if (err == UC_ERR_OK && !RoomForRegions(handle, 1)) err = UC_ERR_RESOURCE;
  // Noted whatever comes of it: a refused call may have changed part of the layout.
  codeFootprint.NoteLayoutChange();
  if (err == UC_ERR_OK) err = uc_mem_map_ptr(handle, address, data.length, perms, data.data);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to map memory with pointer", err);
  mappedBuffers.Hold(env, arch, address, data.length, info[1], data.data, detachable);
  changeTracker.Forget();
  return info.Env().Undefined();
}

Napi::Value EngineWrap::MemUnmap(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: address, size");
  const uint64_t address = ToAddress(env, info[0], "address");
  const uint64_t size = ToLenient64(env, info[1]);

  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = ChangeRefusal(handle, arch, address, size, UC_PROT_ALL);
  if (err == UC_ERR_OK && !RoomForRegions(handle, SplitsOf(handle, arch, address, size))) err = UC_ERR_RESOURCE;
  if (err == UC_ERR_OK) err = uc_mem_unmap(handle, address, size);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to unmap memory", err);
  mappedBuffers.ReleaseUnmapped(handle, arch, address, size);
  if (size != 0) {
    changeTracker.Forget();
    const uint64_t listed = ListedAddress(arch, address);
    const uint64_t last = listed + (size - 1) < listed ? UINT64_MAX : listed + (size - 1);
    devices.Unmapped(listed, last);
  }
  return info.Env().Undefined();
}

Napi::Value EngineWrap::MemProtect(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 3, "Expected 3 arguments: address, size, perms");
  const uint64_t address = ToAddress(env, info[0], "address");
  const uint64_t size = ToLenient64(env, info[1]);
  const uint32_t perms = ToUint32(env, info[2]);

  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = ChangeRefusal(handle, arch, address, size, perms);
  if (err == UC_ERR_OK && !RoomForRegions(handle, SplitsOf(handle, arch, address, size))) err = UC_ERR_RESOURCE;
  // Noted whatever comes of it: a refused call may have changed part of the layout.
  codeFootprint.NoteLayoutChange();
  if (err == UC_ERR_OK) err = uc_mem_protect(handle, address, size, perms);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to change memory protection", err);
  if (size != 0) changeTracker.Forget();
  return info.Env().Undefined();
}

Napi::Value EngineWrap::MemRead(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: address, size");
  const uint64_t address = ToAddress(env, info[0], "address");
  const uint64_t size = ToLenient64(env, info[1]);
  // A view in third place is the target; anything else there is ignored,
  // as extra arguments always were.
  ByteView target{nullptr, 0};
  if (info.Length() > 2 && TryAnyView(env, info[2], target)) return MemReadInto(env, address, size, info[2], target);

  // Refused before anything is allocated: a Buffer the runtime cannot
  // create, a size the library refuses, a range the read would fail on.
  if (size > LargestBuffer()) {
    ThrowRangeError(env, "size must not exceed " + std::to_string(LargestBuffer()) +
                             " bytes (buffer.constants.MAX_LENGTH)");
  }
  if (size > kLargestLibraryCopy) ThrowEngineError(env, "Failed to read memory", UC_ERR_ARG);
  mappedBuffers.UnmapDetached(env, handle);
  if (size >= kLargeCopy && !RangeMapped(handle, arch, address, size)) {
    ThrowEngineError(env, "Failed to read memory", UC_ERR_READ_UNMAPPED);
  }
  void* data = nullptr;
  napi_value buffer = NewSmallCopyBuffer(env, static_cast<size_t>(size), &data);
  if (buffer == nullptr) ThrowEngineError(env, "Failed to read memory", UC_ERR_NOMEM);
  if (size <= kPooledCopy) {
    Require(env, guards::kMemRead);
    mappedBuffers.UnmapDetached(env, handle);
  }
  uc_err err = uc_mem_read(handle, address, data, static_cast<size_t>(size));
  // A device's callback (reading its region calls it) threw.
  if (napi_value thrown = control.TakeScriptException(env)) {
    napi_throw(env, thrown);
    return Napi::Value();
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read memory", err);
  return Napi::Value(env, buffer);
}

Napi::Value EngineWrap::MemReadInto(napi_env env, uint64_t address, uint64_t size, napi_value target,
                                    const ByteView& view) {
  if (size > view.length) {
    ThrowRangeError(env, "size must not exceed the target's " + std::to_string(view.length) + " bytes");
  }
  if (size > kLargestLibraryCopy) ThrowEngineError(env, "Failed to read memory", UC_ERR_ARG);
  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = UC_ERR_OK;
  if (devices.Empty() && !mappedBuffers.SharesHostBytes(view.data, static_cast<size_t>(size))) {
    err = uc_mem_read(handle, address, view.data, static_cast<size_t>(size));
  } else {
    // A device's callback (script code) may run during the read and detach
    // or shrink the target, and a target over a Buffer mapped in place may
    // overlap the bytes read: the bytes go through a copy of the module's
    // own, into the target as it is afterwards.
    std::vector<uint8_t> copy(static_cast<size_t>(size));
    err = uc_mem_read(handle, address, copy.data(), copy.size());
    if (napi_value thrown = control.TakeScriptException(env)) {
      napi_throw(env, thrown);
      return Napi::Value();
    }
    if (err == UC_ERR_OK) {
      ByteView now{nullptr, 0};
      if (!TryAnyView(env, target, now) || now.length < size) ThrowError(env, "The target shrank while memory was read");
      if (size != 0) std::memmove(now.data, copy.data(), copy.size());
    }
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to read memory", err);
  return Napi::Value(env, target);
}

Napi::Value EngineWrap::MemWrite(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected 2 arguments: address, data");
  const uint64_t address = ToAddress(env, info[0], "address");
  const ByteView data = ToAnyView(env, info[1], "data must be a Buffer");

  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = UC_ERR_OK;
  if (!mappedBuffers.SharesHostBytes(data.data, data.length)) {
    err = uc_mem_write(handle, address, data.data, data.length);
  } else {
    // The data is a view of a Buffer mapped in place, whose bytes the write
    // may overlap: written from a copy.
    const std::vector<uint8_t> copy(static_cast<const uint8_t*>(data.data),
                                    static_cast<const uint8_t*>(data.data) + data.length);
    err = uc_mem_write(handle, address, copy.data(), copy.size());
  }
  if (napi_value thrown = control.TakeScriptException(env)) {
    napi_throw(env, thrown);
    return Napi::Value();
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to write memory", err);
  const uint64_t listed = ListedAddress(arch, address);
  changeTracker.NoteWrite(listed, data.length);
  // The library would go on running code translated before the write; the
  // footprint says where there may be some once the engine is idle.
  if (!control.Idle() || codeFootprint.Touches(listed, data.length)) InvalidateCode(address, data.length);
  return info.Env().Undefined();
}

Napi::Value EngineWrap::MemRegions(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();

  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  mappedBuffers.UnmapDetached(env, handle);
  uc_err err = uc_mem_regions(handle, &regions, &count);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to get memory regions", err);
  // Freed however the conversion ends.
  std::unique_ptr<uc_mem_region, decltype(&uc_free)> owned(regions, &uc_free);

  Napi::Array result = Napi::Array::New(env, count);
  for (uint32_t i = 0; i < count; i++) {
    Napi::Object region = Napi::Object::New(env);
    region.Set("begin", Napi::BigInt::New(env, regions[i].begin));
    region.Set("end", Napi::BigInt::New(env, regions[i].end));
    region.Set("perms", Napi::Number::New(env, regions[i].perms));
    result.Set(i, region);
  }
  return result;
}

}  // namespace tindral
