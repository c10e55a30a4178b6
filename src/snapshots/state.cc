// stateSave and stateRestore: the CPU context together with every mapped
// region and its contents.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../memory/host_memory.h"
#include "context_wrap.h"

namespace tindral {

namespace {

const char* const kUnreadableRegion =
    "uc_mem_read failed: region data may be unreadable (MMIO or guard page)";

using RegionList = std::unique_ptr<uc_mem_region, decltype(&uc_free)>;

Napi::Value Property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  Check(env, napi_get_named_property(env, object, name, &value));
  return Napi::Value(env, value);
}

bool HasProperty(napi_env env, napi_value object, const char* name) {
  bool result = false;
  Check(env, napi_has_named_property(env, object, name, &result));
  return result;
}

// An own, writable, enumerable, configurable data property, created without
// running setters that a script may have put on a prototype.
void DefineOwn(napi_env env, napi_value object, const char* name, napi_value value) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.value = value;
  descriptor.attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  Check(env, napi_define_properties(env, object, 1, &descriptor));
}

bool IsObjectLike(napi_env env, napi_value value) {
  const napi_valuetype type = TypeOf(env, value);
  return type == napi_object || type == napi_function;
}

}  // namespace

Napi::Value EngineWrap::StateSave(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  mappedBuffers.UnmapDetached(env, handle);

  // Everything the engine is asked for comes first; the objects are built
  // afterwards, so that script code (setters on prototypes) cannot run while
  // the engine is still in use.
  uc_context* context = nullptr;
  uc_err err = uc_context_alloc(handle, &context);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to allocate context", err);
  uc_context_save(handle, context);
  Napi::Value contextObject = NewContextObject(env, context);

  struct Region {
    uint64_t address;
    uint64_t size;
    uint32_t perms;
    napi_value data;
    bool readable;
  };
  std::vector<Region> regions;
  bool listed = false;
  {
    uc_mem_region* list = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(handle, &list, &count) == UC_ERR_OK) {
      listed = true;
      RegionList owned(list, &uc_free);
      regions.reserve(count);
      for (uint32_t i = 0; i < count; i++) {
        Region region{list[i].begin, list[i].end - list[i].begin + 1, list[i].perms, nullptr, true};
        // A region larger than a Buffer cannot be saved; one the host has no
        // memory for is an error rather than the runtime's abort; and the
        // library copies at most 2 GiB at once.
        if (region.size > LargestBuffer()) {
          ThrowRangeError(env, "Cannot save a region larger than " + std::to_string(LargestBuffer()) +
                                   " bytes (buffer.constants.MAX_LENGTH)");
        }
        void* bytes = nullptr;
        region.data = NewCopyBuffer(env, static_cast<size_t>(region.size), &bytes);
        if (region.data == nullptr) ThrowEngineError(env, "Failed to save memory", UC_ERR_NOMEM);
        if (ReadInPieces(handle, region.address, bytes, region.size) != UC_ERR_OK) {
          std::memset(bytes, 0, static_cast<size_t>(region.size));
          std::fprintf(stderr,
                       "[tindral-unicorn] StateSave: uc_mem_read failed for region 0x%llx+0x%llx "
                       "\xE2\x80\x94 attaching zeroed buffer\n",
                       static_cast<unsigned long long>(region.address),
                       static_cast<unsigned long long>(region.size));
          region.readable = false;
        }
        regions.push_back(region);
      }
    }
  }

  Napi::Object state = Napi::Object::New(env);
  DefineOwn(env, state, "context", contextObject);
  if (!listed) return state;
  Napi::Array memory = Napi::Array::New(env, regions.size());
  for (size_t i = 0; i < regions.size(); i++) {
    const Region& region = regions[i];
    Napi::Object record = Napi::Object::New(env);
    DefineOwn(env, record, "address", Napi::BigInt::New(env, region.address));
    DefineOwn(env, record, "size", Napi::Number::New(env, static_cast<double>(region.size)));
    DefineOwn(env, record, "perms", Napi::Number::New(env, region.perms));
    DefineOwn(env, record, "data", Napi::Value(env, region.data));
    if (!region.readable) DefineOwn(env, record, "error", Napi::String::New(env, kUnreadableRegion));
    DefineOwn(env, memory, std::to_string(i).c_str(), record);
  }
  DefineOwn(env, state, "memory", memory);
  return state;
}

Napi::Value EngineWrap::StateRestore(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (info.Length() < 1 || !IsObjectLike(env, info[0])) ThrowTypeError(env, "Expected state object");
  napi_value state = info[0];

  autoMapCount.exchange(0);
  {
    uc_mem_region* regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(handle, &regions, &count) == UC_ERR_OK) {
      RegionList owned(regions, &uc_free);
      for (uint32_t i = 0; i < count; i++) {
        uc_mem_unmap(handle, regions[i].begin, regions[i].end - regions[i].begin + 1);
      }
    }
  }
  // The restored memory holds other code than what may be cached, and the
  // Buffers of regions mapped in place are no longer used.
  translationStale = true;
  mappedBuffers.ReleaseAllUnmapped(handle);

  // Every property read below may run script code (getters, proxies), which
  // could close the engine or start a run: the guard is checked again before
  // each engine call.
  if (HasProperty(env, state, "memory")) {
    napi_value memory = Property(env, state, "memory");
    Require(env, guards::kStateRestore);
    uint32_t length = 0;
    Check(env, napi_get_array_length(env, memory, &length));
    for (uint32_t i = 0; i < length; i++) {
      napi_value element = nullptr;
      Check(env, napi_get_element(env, memory, i, &element));
      if (!IsObjectLike(env, element)) continue;
      uint64_t address = 0;
      bool lossless = false;
      Check(env, napi_get_value_bigint_uint64(env, Property(env, element, "address"), &address, &lossless));
      const uint64_t size = ToLenient64(env, Property(env, element, "size"));
      const uint32_t perms = ToUint32(env, Property(env, element, "perms"));
      Require(env, guards::kStateRestore);
      // A region the host cannot back would break the engine's memory.
      if (size == 0 || !HostCanBack(size) || !RoomForRegions(handle, 1)) continue;
      uc_mem_map(handle, address, size, perms);
      if (HasProperty(env, element, "data")) {
        const ByteView data = ToTypedArrayView(env, Property(env, element, "data"));
        Require(env, guards::kStateRestore);
        uc_mem_write(handle, address, data.data, data.length);
      }
    }
  }
  if (HasProperty(env, state, "context")) {
    uc_context* context = ContextOf(env, Property(env, state, "context"));
    Require(env, guards::kStateRestore);
    if (context != nullptr) uc_context_restore(handle, context);
  }
  Require(env, guards::kStateRestore);
  return info.Env().Undefined();
}

}  // namespace tindral
