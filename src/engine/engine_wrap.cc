#include "engine_wrap.h"

#include <thread>

#include "arguments.h"
#include "errors.h"
#include "method_binding.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"
#include "../module/module_data.h"

namespace tindral {

// Marks JavaScript objects created by the Unicorn constructor.
const napi_type_tag EngineWrap::kTypeTag = {0x7d1a6c0e4b2f4e51ULL, 0x9c3e8a5d20f1b7a4ULL};

Napi::Function EngineWrap::DefineClass(Napi::Env env) {
  using E = EngineWrap;
  return ObjectWrap<E>::DefineClass(
      env, "Unicorn",
      {
          PrototypeMethod<E, &E::EmuStart>("emuStart"),
          PrototypeMethod<E, &E::EmuStartAsync>("emuStartAsync"),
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
          PrototypeMethod<E, &E::HookAdd>("hookAdd"),
          PrototypeMethod<E, &E::HookDel>("hookDel"),
          PrototypeMethod<E, &E::HookAddSAB>("hookAddSAB"),
          PrototypeMethod<E, &E::BreakpointAdd>("breakpointAdd"),
          PrototypeMethod<E, &E::BreakpointDel>("breakpointDel"),
          PrototypeMethod<E, &E::ContextSave>("contextSave"),
          PrototypeMethod<E, &E::ContextRestore>("contextRestore"),
          PrototypeMethod<E, &E::StateSave>("stateSave"),
          PrototypeMethod<E, &E::StateRestore>("stateRestore"),
          PrototypeMethod<E, &E::Query>("query"),
          PrototypeMethod<E, &E::CtlWrite>("ctlWrite"),
          PrototypeMethod<E, &E::CtlRead>("ctlRead"),
          PrototypeMethod<E, &E::Close>("close"),
          PrototypeGetter<E, &E::GetArch>("arch"),
          PrototypeGetter<E, &E::GetMode>("mode"),
          PrototypeGetter<E, &E::GetHandle>("handle"),
          PrototypeGetter<E, &E::GetPageSize>("pageSize"),
      });
}

namespace {
std::atomic<uint64_t> engineSerials{0};

// What one open engine of the library holds natively (its CPU state,
// translation buffer and tables): 2.8 MiB to 4.3 MiB measured across the
// architectures with one page mapped. V8 is told, so that dropped engines are
// collected as soon as their native memory calls for, not only when the
// JavaScript heap does.
constexpr int64_t kEngineNativeBytes = 3 * 1024 * 1024;
}  // namespace

void EngineWrap::ReportNativeCost(napi_env env, bool open) {
  if (open == nativeCostReported) return;
  int64_t ignored = 0;
  napi_adjust_external_memory(env, open ? kEngineNativeBytes : -kEngineNativeBytes, &ignored);
  nativeCostReported = open;
}

EngineWrap::EngineWrap(const Napi::CallbackInfo& info)
    : ObjectWrap<EngineWrap>(info), serial(engineSerials.fetch_add(1) + 1) {
  napi_env env = info.Env();
  Check(env, napi_type_tag_object(env, info.This(), &kTypeTag));
  moduleData = &GetModuleData(env);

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
  ReportNativeCost(env, true);
}

EngineWrap::~EngineWrap() {
  // The runtime waits for pending asynchronous work before it tears objects
  // down, so no run should be inside the engine now; should one be, it is
  // stopped and waited for rather than closed under.
  if (workerInside.load(std::memory_order_acquire)) {
    AbandonRun();
    while (workerInside.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  // No script code can run in a finaliser: the exit listener stays until the
  // next run of the environment ends.
  moduleData->runningEngines.erase(this);
  if (!closed && handle != nullptr) {
    ReleaseAllHooks();
    uc_close(handle);
    ReleaseRetiredHooks();
    handle = nullptr;
    closed = true;
  }
  ReportNativeCost(Env(), false);
  mappedBuffers.ReleaseAll();
}

void EngineWrap::RequireOpen(napi_env env) const {
  if (closed) ThrowError(env, "Engine is closed");
}

void EngineWrap::RequireNotRunning(napi_env env, const char* text) const {
  if (running.load(std::memory_order_acquire)) ThrowError(env, text);
}

void EngineWrap::RequireNotExecuting(napi_env env, const char* text) const {
  if (guestExecuting.load(std::memory_order_acquire)) ThrowError(env, text);
}

Napi::Value EngineWrap::Close(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  if (closed) return info.Env().Undefined();
  RequireNotRunning(env, "Cannot close engine while emulation is running");

  ReleaseAllHooks();
  uc_err err = uc_close(handle);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to close engine", err);
  ReleaseRetiredHooks();
  handle = nullptr;
  closed = true;
  ReportNativeCost(env, false);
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

}  // namespace tindral
