#include "engine_wrap.h"

#include <string>

#include "arguments.h"
#include "errors.h"
#include "method_binding.h"
#include "../hooks/coverage_map.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"
#include "../emulation/async_run.h"
#include "../module/module_data.h"

namespace tindral {

// Marks JavaScript objects created by the Unicorn constructor.
const napi_type_tag EngineWrap::kTypeTag = {0x7d1a6c0e4b2f4e51ULL, 0x9c3e8a5d20f1b7a4ULL};

Napi::Function EngineWrap::DefineClass(Napi::Env env) {
  using E = EngineWrap;
  // Each method with its guard (guards.h), checked before it is entered.
  return DefineWrappedClass<E>(
      env, "Unicorn", GetModuleData(env).engines,
      {
          PrototypeMethod<E, &E::EmuStart, guards::kEmuStart>("emuStart"),
          PrototypeMethod<E, &E::EmuStartAsync, guards::kOpen>("emuStartAsync"),
          PrototypeMethod<E, &E::EmuStop, guards::kOpen>("emuStop"),
          PrototypeMethod<E, &E::MemMap, guards::kMemMap>("memMap"),
          PrototypeMethod<E, &E::MemMapPtr, guards::kMemMapPtr>("memMapPtr"),
          PrototypeMethod<E, &E::MemUnmap, guards::kMemUnmap>("memUnmap"),
          PrototypeMethod<E, &E::MemProtect, guards::kMemProtect>("memProtect"),
          PrototypeMethod<E, &E::MemRead, guards::kMemRead>("memRead"),
          PrototypeMethod<E, &E::MemWrite, guards::kMemWrite>("memWrite"),
          PrototypeMethod<E, &E::MemRegions, guards::kMemRegions>("memRegions"),
          PrototypeMethod<E, &E::RegRead, guards::kRegRead>("regRead"),
          PrototypeMethod<E, &E::RegWrite, guards::kRegWrite>("regWrite"),
          PrototypeMethod<E, &E::RegReadBatch, guards::kRegRead>("regReadBatch"),
          PrototypeMethod<E, &E::RegWriteBatch, guards::kRegWrite>("regWriteBatch"),
          PrototypeMethod<E, &E::HookAdd, guards::kHookAdd>("hookAdd"),
          PrototypeMethod<E, &E::HookDel, guards::kHookDel>("hookDel"),
          PrototypeMethod<E, &E::HookAddSAB, guards::kHookAdd>("hookAddSAB"),
          PrototypeMethod<E, &E::BreakpointAdd, guards::kOpen>("breakpointAdd"),
          PrototypeMethod<E, &E::BreakpointDel, guards::kOpen>("breakpointDel"),
          PrototypeMethod<E, &E::ContextSave, guards::kContextSave>("contextSave"),
          PrototypeMethod<E, &E::ContextRestore, guards::kContextRestore>("contextRestore"),
          PrototypeMethod<E, &E::StateSave, guards::kStateSave>("stateSave"),
          PrototypeMethod<E, &E::StateRestore, guards::kStateRestore>("stateRestore"),
          PrototypeMethod<E, &E::Query, guards::kQuery>("query"),
          PrototypeMethod<E, &E::CtlWrite, guards::kCtlWrite>("ctlWrite"),
          PrototypeMethod<E, &E::CtlRead, guards::kCtlRead>("ctlRead"),
          PrototypeMethod<E, &E::Close, guards::kClose>("close"),
          PrototypeGetter<E, &E::GetArch>("arch"),
          PrototypeGetter<E, &E::GetMode>("mode"),
          PrototypeGetter<E, &E::GetHandle>("handle"),
          PrototypeGetter<E, &E::GetPageSize>("pageSize"),
          // Defined after the 31 above, which keep their places.
          PrototypeGetter<E, &E::GetStopReason>("stopReason"),
          PrototypeMethod<E, &E::MmioMap, guards::kMmioMap>("mmioMap"),
          PrototypeMethod<E, &E::HookAddCoverage, guards::kHookAddCoverage>("hookAddCoverage"),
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
  this->env = env;
  jsThread = std::this_thread::get_id();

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
  for (int32_t id = 0; id < kDescribedRegisters; id++) {
    const RegisterKind kind = DescribeRegister(arch, mode, id);
    registerWidths[id] = kind.record == RegisterRecord::kNone ? static_cast<uint8_t>(kind.width) : 0;
  }
  ReportNativeCost(env, true);
  moduleData->engines.Constructed(this);
}

EngineWrap::~EngineWrap() {
  // A pending asynchronous run holds its engine, and the environment's
  // teardown ends it before objects are finalised (TearDownRun), so no run
  // should be inside the engine now; should one be, it is stopped and
  // waited for rather than closed under.
  AbandonRunAndWait(std::chrono::milliseconds::max());
  control.Detach();
  moduleData->engines.Destroyed(this);
  link->engine = nullptr;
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

void EngineWrap::Require(napi_env env, const Guard& guard) const {
  switch (guard.access) {
    case Access::Always:
      return;
    case Access::Open:
      if (closed) ThrowError(env, "Engine is closed");
      return;
    case Access::NotExecuting:
      if (closed) ThrowError(env, "Engine is closed");
      if (control.Executing()) ThrowError(env, guard.refusal);
      return;
    case Access::Idle:
      if (closed) ThrowError(env, "Engine is closed");
      if (!control.Idle()) ThrowError(env, guard.refusal);
      return;
    case Access::Restorable:
      if (closed || !control.Idle()) ThrowError(env, guard.refusal);
      return;
    case Access::Closable:
      if (!closed && !control.Idle()) ThrowError(env, guard.refusal);
      return;
  }
}

Napi::Value EngineWrap::Close(const Napi::CallbackInfo& info) {
  if (closed) return info.Env().Undefined();
  napi_env env = info.Env();
  ReleaseAllHooks();
  // The watchdog holds the handle while a time limit is armed; none is now.
  control.Detach();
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

