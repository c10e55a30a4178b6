// emuStart and emuStop on the calling thread, and emuStartAsync, which hands
// the run to an EmulationWorker.
#include <memory>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trampolines.h"
#include "../module/module_data.h"
#include "emulation_worker.h"

namespace tindral {

namespace {

// Stops every pending asynchronous run of the environment: the runtime waits
// for worker-pool threads when the process or a Worker exits.
Napi::Value StopAllRuns(const Napi::CallbackInfo& info) {
  auto* data = static_cast<ModuleData*>(info.Data());
  for (EngineWrap* engine : data->runningEngines) engine->AbandonRun();
  return info.Env().Undefined();
}

// Calls process.<method>('exit', listener); script code may run.
void CallOnProcessExit(Napi::Env env, const char* method, Napi::Function listener) {
  try {
    Napi::Object process = env.Global().Get("process").As<Napi::Object>();
    process.Get(method).As<Napi::Function>().Call(process, {Napi::String::New(env, "exit"), listener});
  } catch (const Napi::Error&) {
    // Without a usable process object there is no exit to wait for.
  }
}

}  // namespace

// While any asynchronous run of the environment is pending, an 'exit'
// listener (put first, so an earlier listener that throws cannot skip it)
// stops them all.
void ModuleData::AddRunning(Napi::Env env, EngineWrap* engine) {
  if (runningEngines.empty()) {
    if (exitListener.IsEmpty()) exitListener = Napi::Persistent(Napi::Function::New(env, StopAllRuns, "", this));
    CallOnProcessExit(env, "prependListener", exitListener.Value());
  }
  runningEngines.insert(engine);
}

void ModuleData::RemoveRunning(Napi::Env env, EngineWrap* engine) {
  if (runningEngines.erase(engine) != 0 && runningEngines.empty() && !exitListener.IsEmpty()) {
    CallOnProcessExit(env, "removeListener", exitListener.Value());
  }
}

namespace {

RunRequest ReadRunArguments(const Napi::CallbackInfo& info, uint64_t begin, uint64_t until) {
  return RunRequest{begin, until, ToOptional64(info, 2, 0), ToOptionalUint32(info, 3, 0)};
}

}  // namespace

Napi::Value EngineWrap::EmuStart(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireNotRunning(env, "Emulation is already running");
  RequireArguments(info, 2, "Expected at least 2 arguments: begin and until");
  const uint64_t begin = ToAddress(env, info[0], "begin");
  const uint64_t until = ToAddress(env, info[1], "until");
  const RunRequest run = ReadRunArguments(info, begin, until);

  mappedBuffers.UnmapDetached(env, handle);
  PrepareRun(run, false);
  running.store(true, std::memory_order_release);
  syncRunEnv = env;
  const uc_err err = RunGuest(run);
  syncRunEnv = nullptr;
  running.store(false, std::memory_order_release);

  if (syncRunError != nullptr) {
    // An interrupt callback threw: that exception, once the library is done.
    napi_value holder = nullptr;
    napi_value error = nullptr;
    napi_get_reference_value(env, syncRunError, &holder);
    napi_delete_reference(env, syncRunError);
    syncRunError = nullptr;
    Check(env, napi_get_element(env, holder, 0, &error));
    napi_throw(env, error);
    return Napi::Value();
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Emulation failed", err);
  return info.Env().Undefined();
}

Napi::Value EngineWrap::EmuStartAsync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireArguments(info, 2, "Expected at least 2 arguments: begin and until");
  const uint64_t begin = ToAddress(env, info[0], "begin");
  const uint64_t until = ToAddress(env, info[1], "until");
  RequireNotRunning(env, "Emulation is already running");
  const RunRequest run = ReadRunArguments(info, begin, until);

  if (mappedBuffers.HasDetachable()) {
    ThrowError(env, "emuStartAsync needs Buffers mapped in place to be over a SharedArrayBuffer");
  }
  // Script code (a patched process object) may run here: the guards again.
  moduleData->AddRunning(info.Env(), this);
  try {
    RequireOpen(env);
    RequireNotRunning(env, "Emulation is already running");
  } catch (...) {
    if (!running.load()) moduleData->runningEngines.erase(this);  // else another run owns the entry
    throw;
  }
  // Every Buffer still mapped in place is over a SharedArrayBuffer, which
  // cannot be detached: there is nothing to unmap first.
  running.exchange(true);
  try {
    if (runSignal == nullptr) {
      auto signal = std::make_unique<ThreadSafeCallback>();
      signal->Create(env, nullptr, "UnicornRun", this, &DeliverHeartbeat);
      signal->Unref(env);
      runSignal = std::move(signal);
    }
    PrepareRun(run, true);
    auto worker = std::make_unique<EmulationWorker>(info.Env(), this, info.This().As<Napi::Object>(), run);
    Napi::Promise promise = worker->Promise();
    guestExecuting.store(true, std::memory_order_release);
    worker->Queue();
    worker.release();  // deletes itself after its completion step
    return promise;
  } catch (...) {
    // No run was queued.
    guestExecuting.store(false, std::memory_order_release);
    moduleData->runningEngines.erase(this);
    running.exchange(false);
    throw;
  }
}

Napi::Value EngineWrap::EmuStop(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  if (running.load(std::memory_order_acquire)) {
    stopRequested.store(true);
    if (syncRunEnv == nullptr) {
      // An asynchronous run stops at its next control point, on its own
      // thread: exactly between two blocks or instructions, and never lost
      // to a run that is only starting.
      //
      // The library's own stop (its time limit, from its timer thread) can
      // be lost while a run starts in a way that leaves the library skipping
      // every hook, the control point and the instruction count included:
      // the guest then runs for ever. A further emuStop while the first has
      // not been carried out asks the library itself, which ends such a run.
      if (controlPending.exchange(true) && guestExecuting.load(std::memory_order_acquire)) {
        uc_emu_stop(handle);
      }
      return info.Env().Undefined();
    }
  }
  uc_err err = uc_emu_stop(handle);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to stop emulation", err);
  return info.Env().Undefined();
}

void EngineWrap::EndRunFromHook(uc_engine* uc) {
  stopRequested.store(true);
  uc_emu_stop(uc);
}

void EngineWrap::PostHeartbeat() {
  if (runSignal == nullptr || heartbeatQueued.exchange(true)) return;
  if (runSignal->Post(nullptr, napi_tsfn_nonblocking) != napi_ok) heartbeatQueued.store(false);
}

void EngineWrap::AbandonRun() {
  runAbandoned.store(true);
  if (running.load(std::memory_order_acquire)) {
    stopRequested.store(true);
    // The guest of an asynchronous run stops at its next control point, on
    // its own thread: the library's stop must not be called from here while
    // the emulator thread runs.
    controlPending.store(true);
    if (syncRunEnv != nullptr) uc_emu_stop(handle);
  }
  // A guest parked at an interrupt whose callback will never be delivered,
  // or whose callback is running right now (it emitted 'exit'). Once let go
  // the emulator thread is back in the engine: script code is refused it
  // until the run is over, whatever the callback does when it returns.
  std::shared_ptr<InterruptWait> wait;
  {
    std::lock_guard<std::mutex> lock(interruptMutex);
    wait = pendingInterrupt;
  }
  if (wait != nullptr && !wait->Released()) {
    guestExecuting.store(true, std::memory_order_release);
    wait->Release(true);
  }
}

void EngineWrap::SetPendingInterrupt(std::shared_ptr<InterruptWait> wait) {
  std::lock_guard<std::mutex> lock(interruptMutex);
  pendingInterrupt = std::move(wait);
}

}  // namespace tindral
