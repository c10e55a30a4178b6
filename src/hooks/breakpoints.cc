// Native breakpoints: a set of addresses and one code hook that stops the
// run when the guest is about to execute one of them.
//
// The hook is never added or removed from the JavaScript thread while a run
// is in progress (that would race the library's hook lists, and blocks
// already translated would not call it anyway). A breakpoint added during a
// run whose hook is missing asks the emulator thread to stop at its next safe
// point; the run loop installs the hook there and resumes the guest.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"

namespace tindral {

void onBreakpointCode(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* userData) {
  auto* engine = static_cast<EngineWrap*>(userData);
  // This hook is also the run's control point: a stop asked for from the
  // JavaScript thread is carried out here, before an instruction.
  if (engine->controlPending.load(std::memory_order_relaxed)) {
    engine->StopAtControlPoint(uc);
    return;
  }
  engine->Heartbeat();
  if (engine->breakpointCount.load(std::memory_order_relaxed) == 0) return;
  bool hit = false;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    hit = engine->breakpoints.count(address) != 0;
  }
  if (hit) uc_emu_stop(uc);
}

uc_err EngineWrap::InstallBreakpointHook() {
  if (breakpointHookInstalled) return UC_ERR_OK;
  uc_hook added = 0;
  uc_err err = uc_hook_add(handle, &added, UC_HOOK_CODE, reinterpret_cast<void*>(&onBreakpointCode),
                           this, 1, 0);
  if (err != UC_ERR_OK) return err;
  breakpointHook = added;
  breakpointHookInstalled = true;
  return UC_ERR_OK;
}

void EngineWrap::RemoveBreakpointHook() {
  if (!breakpointHookInstalled) return;
  uc_hook_del(handle, breakpointHook);
  breakpointHook = 0;
  breakpointHookInstalled = false;
}

Napi::Value EngineWrap::BreakpointAdd(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireArguments(info, 1, "Expected 1 argument: address");
  const uint64_t address = ToAddress(env, info[0], "address");

  bool stopForInstall = false;
  uc_err err = UC_ERR_OK;
  {
    std::lock_guard<std::mutex> lock(mutex);
    breakpoints.insert(address);
    breakpointCount.store(static_cast<uint32_t>(breakpoints.size()), std::memory_order_relaxed);
    if (!breakpointHookInstalled) {
      if (!running.load(std::memory_order_acquire)) {
        err = InstallBreakpointHook();
        if (err == UC_ERR_OK) translationStale = true;
      } else {
        breakpointInstallRequested = true;
        stopForInstall = true;
      }
    }
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to enable native breakpoint hook", err);
  if (stopForInstall) RequestControlStop();
  return info.Env().Undefined();
}

void EngineWrap::RequestControlStop() {
  if (syncRunEnv != nullptr) {
    // Inside an interrupt callback of a synchronous run: this thread is the
    // emulator thread, stopped at a clean point.
    controlStopped.store(true);
    uc_emu_stop(handle);
  } else {
    controlPending.store(true);
  }
}

Napi::Value EngineWrap::BreakpointDel(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireArguments(info, 1, "Expected 1 argument: address");
  const uint64_t address = ToAddress(env, info[0], "address");

  std::lock_guard<std::mutex> lock(mutex);
  breakpoints.erase(address);
  breakpointCount.store(static_cast<uint32_t>(breakpoints.size()), std::memory_order_relaxed);
  // During a run the hook stays (and finds the set empty); the next run
  // start removes it when it is no longer needed.
  if (breakpoints.empty() && !running.load(std::memory_order_acquire)) {
    breakpointInstallRequested = false;
    if (breakpointHookInstalled) {
      RemoveBreakpointHook();
      translationStale = true;
    }
  }
  return info.Env().Undefined();
}

}  // namespace tindral
