#include "engine_wrap.h"

#include "arguments.h"
#include "errors.h"
#include "method_binding.h"

namespace tindral {

// Marks JavaScript objects created by the Unicorn constructor.
const napi_type_tag EngineWrap::kTypeTag = {0x7d1a6c0e4b2f4e51ULL, 0x9c3e8a5d20f1b7a4ULL};

Napi::Function EngineWrap::DefineClass(Napi::Env env) {
  using E = EngineWrap;
  return ObjectWrap<E>::DefineClass(
      env, "Unicorn",
      {
          PrototypeMethod<E, &E::EmuStart>("emuStart"),
          PrototypeMethod<E, &E::EmuStop>("emuStop"),
          PrototypeMethod<E, &E::MemMap>("memMap"),
          PrototypeMethod<E, &E::MemMapPtr>("memMapPtr"),
          PrototypeMethod<E, &E::MemUnmap>("memUnmap"),
          PrototypeMethod<E, &E::MemProtect>("memProtect"),
          PrototypeMethod<E, &E::MemRead>("memRead"),
          PrototypeMethod<E, &E::MemWrite>("memWrite"),
          PrototypeMethod<E, &E::MemRegions>("memRegions"),
          PrototypeMethod<E, &E::RegRead>("regRead"),
          PrototypeMethod<E, &E::RegWrite>("regWrite"),
          PrototypeMethod<E, &E::RegReadBatch>("regReadBatch"),
          PrototypeMethod<E, &E::RegWriteBatch>("regWriteBatch"),
          PrototypeMethod<E, &E::Close>("close"),
          PrototypeGetter<E, &E::GetArch>("arch"),
          PrototypeGetter<E, &E::GetMode>("mode"),
          PrototypeGetter<E, &E::GetHandle>("handle"),
          PrototypeGetter<E, &E::GetPageSize>("pageSize"),
      });
}

EngineWrap::EngineWrap(const Napi::CallbackInfo& info) : ObjectWrap<EngineWrap>(info) {
  napi_env env = info.Env();
  Check(env, napi_type_tag_object(env, info.This(), &kTypeTag));

  RequireArguments(info, 2, "Expected 2 arguments: arch and mode");
  if (TypeOf(env, info[0]) != napi_number || TypeOf(env, info[1]) != napi_number) {
    ThrowTypeError(env, "arch and mode must be numbers");
  }
  arch = ToInt32(env, info[0]);
  mode = ToInt32(env, info[1]);

  uc_engine* opened = nullptr;
  uc_err err = uc_open(static_cast<uc_arch>(arch), static_cast<uc_mode>(mode), &opened);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to create Unicorn engine", err);
  handle = opened;
}

EngineWrap::~EngineWrap() {
  if (!closed && handle != nullptr) {
    ReleaseAllHooks();
    uc_close(handle);
    handle = nullptr;
    closed = true;
  }
  mappedBuffers.ReleaseAll();
}

void EngineWrap::ReleaseAllHooks() {}

void EngineWrap::RequireOpen(napi_env env) const {
  if (closed) ThrowError(env, "Engine is closed");
}

void EngineWrap::RequireNotRunning(napi_env env, const char* text) const {
  if (running.load(std::memory_order_acquire)) ThrowError(env, text);
}

Napi::Value EngineWrap::Close(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (closed) return info.Env().Undefined();
  RequireNotRunning(env, "Cannot close engine while emulation is running");

  ReleaseAllHooks();
  uc_err err = uc_close(handle);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to close engine", err);
  handle = nullptr;
  closed = true;
  // Only now can no region reach the Buffers any more.
  mappedBuffers.ReleaseAll();
  return info.Env().Undefined();
}

Napi::Value EngineWrap::GetArch(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), arch);
}

Napi::Value EngineWrap::GetMode(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), mode);
}

Napi::Value EngineWrap::GetHandle(const Napi::CallbackInfo& info) {
  return Napi::BigInt::New(info.Env(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}

Napi::Value EngineWrap::GetPageSize(const Napi::CallbackInfo& info) {
  if (closed) return Napi::Number::New(info.Env(), 4096);
  size_t size = 0;
  uc_query(handle, UC_QUERY_PAGE_SIZE, &size);
  return Napi::Number::New(info.Env(), static_cast<double>(size));
}

void EngineWrap::PrepareRun(uint64_t count) {
  const bool counted = count != 0;
  // The library inserts its instruction-counting hook without retranslating,
  // and hooks added between runs are missed by blocks already cached.
  if (translationStale || (counted && !lastRunCounted)) {
    RemoveCachedBlocks();
    translationStale = false;
  }
  lastRunCounted = counted;
}

void EngineWrap::RemoveCachedBlocks() {
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(handle, &regions, &count) != UC_ERR_OK) return;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t begin = regions[i].begin;
    uint64_t end = regions[i].end == UINT64_MAX ? UINT64_MAX : regions[i].end + 1;
    uc_ctl(handle, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
  }
  uc_free(regions);
}

}  // namespace tindral
