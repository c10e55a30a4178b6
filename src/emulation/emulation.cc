// emuStart and emuStop on the calling thread, emuStartAsync on a run thread
// behind a promise, and what ends an environment's runs when it exits.
#include <chrono>
#include <memory>
#include <system_error>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../engine/testing.h"
#include "../hooks/event_queue.h"
#include "../hooks/held_call.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"
#include "../module/module_data.h"
#include "async_run.h"
#include "run_completion.h"
#include "run_threads.h"

std::atomic<TindralTestingPause> tindral_testing_pause{nullptr};

namespace tindral {

namespace {

// How long an exiting environment waits for a run to leave the library
// once asked to stop (a control point is never more than a block away).
constexpr std::chrono::milliseconds kExitPatience{1000};

// Stops every pending asynchronous run of the environment, and lets each
// run thread leave the library before the process goes on to exit.
Napi::Value StopAllRuns(const Napi::CallbackInfo& info) {
  auto* data = static_cast<ModuleData*>(info.Data());
  // A copy: nothing here removes entries, but script code must not matter.
  const std::unordered_set<EngineWrap*> engines = data->runningEngines;
  for (EngineWrap* engine : engines) engine->AbandonRunAndWait(kExitPatience);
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

// Whether the environment has begun to exit ('exit' is being emitted): a run
// started now would outlive it. Script code may run (a getter).
bool EnvironmentExiting(napi_env env) {
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value exiting = nullptr;
  bool result = false;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      TypeOf(env, process) != napi_object ||
      napi_get_named_property(env, process, "_exiting", &exiting) != napi_ok ||
      napi_get_value_bool(env, exiting, &result) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return false;
  }
  return result;
}

// The run signal's item: the run has returned.
void DeliverRunSignal(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  // Without an environment the engine is being torn down with it (the
  // teardown hook has ended the run and let go of what it held).
  if (env == nullptr) return;
  static_cast<EngineWrap*>(context)->CompleteAsyncRun(env);
}

static_assert(kSyncBacklog == 8388608, "the text below names the bound");
const char* const kBacklogText =
    "Emulation stopped: a hook queued 8388608 events, the most a synchronous run may hold (its "
    "callbacks run only after emuStart returns); use emuStartAsync, a count or a time limit";

RunRequest ReadRunArguments(const Napi::CallbackInfo& info, uint64_t begin, uint64_t until) {
  return RunRequest{begin, until, ToOptional64(info, 2, 0), ToOptionalUint32(info, 3, 0)};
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

Napi::Value EngineWrap::EmuStart(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected at least 2 arguments: begin and until");
  const uint64_t begin = ToAddress(env, info[0], "begin");
  const uint64_t until = ToAddress(env, info[1], "until");
  const RunRequest run = ReadRunArguments(info, begin, until);

  mappedBuffers.UnmapDetached(env, handle);
  // A Worker can be terminated while this thread runs the guest; the run's
  // control point then notices that the environment refuses script code.
  const bool pollEnvironment = !moduleData->mainThread;
  PrepareRun(run, false, pollEnvironment);
  control.BeginSync(env, pollEnvironment);
  const uc_err err = RunGuest(run);
  codeFootprint.TakeIn(handle, autoMapCount.load(std::memory_order_relaxed) != 0);
  control.FinishSync();

  if (napi_value error = control.TakeException(env)) {
    // A callback threw: that exception, once the library is done.
    napi_throw(env, error);
    return Napi::Value();
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Emulation failed", err);
  if (control.LastStop().kind == StopKind::Backlog) {
    ThrowError(env, kBacklogText);
  }
  return info.Env().Undefined();
}

Napi::Value EngineWrap::EmuStartAsync(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 2, "Expected at least 2 arguments: begin and until");
  const uint64_t begin = ToAddress(env, info[0], "begin");
  const uint64_t until = ToAddress(env, info[1], "until");
  Require(env, guards::kEmuStartAsync);
  const RunRequest run = ReadRunArguments(info, begin, until);

  if (mappedBuffers.HasDetachable()) {
    ThrowError(env, "emuStartAsync needs Buffers mapped in place to be over a SharedArrayBuffer");
  }
  if (EnvironmentExiting(env)) ThrowError(env, "Cannot start emulation while the environment is exiting");
  // Script code (a patched process object) may run here: the guards again.
  moduleData->AddRunning(info.Env(), this);
  try {
    Require(env, guards::kOpen);
    Require(env, guards::kEmuStartAsync);
  } catch (...) {
    if (control.Idle()) moduleData->RemoveRunning(info.Env(), this);  // else another run owns the entry
    throw;
  }

  // No script code runs from here on. Every Buffer still mapped in place is
  // over a SharedArrayBuffer, which cannot be detached: there is nothing to
  // unmap first.
  auto pending = std::make_unique<AsyncRun>();
  napi_value promise = nullptr;
  bool hookAdded = false;
  try {
    if (!runSignal.Held()) {
      runSignal.Create(env, nullptr, "UnicornRun", this, &DeliverRunSignal);
      runSignal.Unref(env);
    }
    if (runThread == nullptr) runThread = std::make_shared<RunThreadLink>();
    Check(env, napi_create_promise(env, &pending->deferred, &promise));
    pending->engineObject = Napi::Persistent(info.This().As<Napi::Object>());
    PrepareRun(run, true, false);
    control.BeginAsync();
    // Registered after every thread-safe function the run posts to, so the
    // environment's teardown runs it before theirs: the run has ended, and
    // posts nothing more, before any of them goes.
    Check(env, napi_add_env_cleanup_hook(env, &EngineWrap::TearDownRun, this));
    hookAdded = true;
    runSignal.Ref(env);
    runThread->Enter();
    try {
      StartOnRunThread([this, run, link = runThread] {
        TestingPause("runThread.beforeRun");
        asyncResult = RunGuest(run);
        control.FinishAsync();
        // The signal's function outlives this post: the environment's
        // teardown waits for the run thread to leave before it goes.
        runSignal.Post(nullptr, napi_tsfn_nonblocking);
        TestingPause("runThread.beforeLeaving");
        link->Leave();
      });
    } catch (const std::system_error&) {
      runThread->Leave();
      runSignal.Unref(env);
      ThrowError(env, "Failed to start an emulation thread");
    }
  } catch (...) {
    // No run was started.
    if (hookAdded) napi_remove_env_cleanup_hook(env, &EngineWrap::TearDownRun, this);
    if (pending->deferred != nullptr) {
      napi_value undefined = nullptr;
      napi_get_undefined(env, &undefined);
      napi_resolve_deferred(env, pending->deferred, undefined);  // frees it
    }
    control.Settle();
    moduleData->RemoveRunning(info.Env(), this);
    throw;
  }
  asyncRun = std::move(pending);
  return Napi::Value(env, promise);
}

Napi::Value EngineWrap::EmuStop(const Napi::CallbackInfo& info) {
  if (!control.Idle()) {
    control.RequestScriptStop();
    return info.Env().Undefined();
  }
  // No run under way: only the library's request, which no later run sees.
  uc_err err = uc_emu_stop(handle);
  if (err != UC_ERR_OK) ThrowEngineError(info.Env(), "Failed to stop emulation", err);
  return info.Env().Undefined();
}

void EngineWrap::CompleteAsyncRun(napi_env env) {
  // The run has returned, so its events are all queued: a marker goes
  // through each hook's queue behind them, and the last to arrive settles
  // the promise.
  codeFootprint.TakeIn(handle, autoMapCount.load(std::memory_order_relaxed) != 0);
  auto* completion = new RunCompletion(this);
  completion->remaining = 1;  // one extra count while posting, dropped below
  for (auto& entry : hooks) {
    const ThreadSafeCallback& target = entry.second->threadSafeFunction;
    if (target.Held() && target.Post(completion, napi_tsfn_nonblocking) == napi_ok) completion->remaining++;
  }
  for (auto& trace : sabHooks) {
    const ThreadSafeCallback& target = trace.second->threadSafeFunction;
    if (target.Held() && target.Post(completion, napi_tsfn_nonblocking) == napi_ok) completion->remaining++;
  }
  ArriveAtCompletion(env, completion);
}

void EngineWrap::SettleAsyncRun(napi_env env) {
  std::unique_ptr<AsyncRun> pending = std::move(asyncRun);
  // Idle first, so the promise's reactions see the engine as not running.
  control.Settle();
  napi_remove_env_cleanup_hook(env, &EngineWrap::TearDownRun, this);
  runSignal.Unref(env);
  moduleData->RemoveRunning(Napi::Env(env), this);
  if (pending == nullptr || pending->deferred == nullptr) return;  // torn down with its environment
  napi_value outcome = control.TakeException(env);
  if (outcome != nullptr) {
    // A callback that held the guest threw: the run stopped there.
    napi_reject_deferred(env, pending->deferred, outcome);
  } else if (asyncResult == UC_ERR_OK) {
    napi_get_undefined(env, &outcome);
    napi_resolve_deferred(env, pending->deferred, outcome);
  } else {
    napi_value message = nullptr;
    const std::string text = EngineErrorMessage("Emulation failed", asyncResult);
    napi_create_string_utf8(env, text.c_str(), text.size(), &message);
    napi_create_error(env, nullptr, message, &outcome);
    napi_reject_deferred(env, pending->deferred, outcome);
  }
  // The environment may be shutting down: nobody is left to see the outcome
  // then, and the calls above fail without harm.
  bool exceptionPending = false;
  if (napi_is_exception_pending(env, &exceptionPending) == napi_ok && exceptionPending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  pending->engineObject.Reset();
}

void EngineWrap::TearDownRun(void* data) {
  // The environment is being torn down (its Worker terminated or exited)
  // while a run is pending: the run ends now, before the functions it posts
  // to and the engine itself go.
  auto* engine = static_cast<EngineWrap*>(data);
  engine->AbandonRunAndWait(std::chrono::milliseconds::max());
  if (engine->asyncRun != nullptr) {
    // The promise can no longer settle. What kept the engine alive for it
    // is let go while references can still be deleted; the deferred itself
    // has no way to be freed without settling.
    engine->asyncRun->engineObject.Reset();
    engine->asyncRun->deferred = nullptr;
  }
  DiscardOfferedCall(engine->control);
  engine->control.DropExceptions(engine->env);
}

void EngineWrap::AbandonRunAndWait(std::chrono::milliseconds patience) {
  if (runThread == nullptr || !runThread->Inside()) return;
  control.Abandon();
  const auto started = std::chrono::steady_clock::now();
  while (!runThread->WaitUntilLeft(std::chrono::milliseconds(1))) {
    // The stop is carried out at the run's next control point. Should the
    // library have lost a stop of its own and pass no control point, this
    // asks it the way its timer does, for as long as the guest may be in
    // the library. Once the run has returned, its thread only posts the
    // signal of its end and leaves (and the engine may be closed by then).
    const RunPhase phase = control.Phase();
    if (!closed && (phase == RunPhase::Executing || phase == RunPhase::Parked)) uc_emu_stop(handle);
    if (patience != std::chrono::milliseconds::max() && std::chrono::steady_clock::now() - started >= patience) {
      return;
    }
  }
}

Napi::Value EngineWrap::GetStopReason(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const StopReason reason = control.LastStop();
  const char* kind = nullptr;
  bool hasAddress = false;
  switch (reason.kind) {
    case StopKind::None: return env.Null();
    case StopKind::Until: kind = "until"; hasAddress = true; break;
    case StopKind::Count: kind = "count"; hasAddress = true; break;
    case StopKind::TimeLimit: kind = "timeLimit"; break;
    case StopKind::EmuStop: kind = "emuStop"; break;
    case StopKind::Breakpoint: kind = "breakpoint"; hasAddress = true; break;
    case StopKind::Exception: kind = "exception"; break;
    case StopKind::Fault: kind = "fault"; break;
    case StopKind::Abandoned: kind = "abandoned"; break;
    case StopKind::Halt: kind = "halt"; hasAddress = true; break;
    case StopKind::Backlog: kind = "backlog"; break;
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("kind", Napi::String::New(env, kind));
  if (hasAddress) result.Set("address", Napi::BigInt::New(env, reason.address));
  if (reason.kind == StopKind::Fault) {
    result.Set("error", Napi::Number::New(env, reason.error));
    // Where the fault is known: the access an invalid-memory hook saw.
    if (reason.address != ~uint64_t{0}) result.Set("address", Napi::BigInt::New(env, reason.address));
  }
  return result;
}

}  // namespace tindral
