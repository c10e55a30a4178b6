#include "run_control.h"

#include "../hooks/held_wait.h"
#include "../hooks/javascript_call.h"
#include "watchdog.h"

namespace tindral {

void RunControl::BeginSync(napi_env env, bool pollEnvironment) {
  // No other thread runs this engine's guest now, and the watchdog knows of
  // no run of it: plain stores are enough.
  stops_.store(0, std::memory_order_relaxed);
  stoppedCleanly_ = false;
  faultAddress_ = kNoAddress;
  pollEnvironment_ = pollEnvironment;
  ticks_ = kPollTicks;
  last_ = StopReason{};
  syncEnv_ = env;
  phase_.store(RunPhase::Executing, std::memory_order_release);
}

void RunControl::FinishSync() {
  syncEnv_ = nullptr;
  pollEnvironment_ = false;
  phase_.store(RunPhase::Idle, std::memory_order_release);
}

void RunControl::BeginAsync() {
  stops_.store(0, std::memory_order_relaxed);
  stoppedCleanly_ = false;
  faultAddress_ = kNoAddress;
  pollEnvironment_ = false;
  ticks_ = kPollTicks;
  last_ = StopReason{};
  // Published to the run thread by starting it.
  phase_.store(RunPhase::Executing, std::memory_order_release);
}

void RunControl::FinishAsync() { phase_.store(RunPhase::Returned, std::memory_order_release); }

void RunControl::Settle() { phase_.store(RunPhase::Idle, std::memory_order_release); }

void RunControl::RequestScriptStop() {
  const uint32_t before = stops_.fetch_or(kScript, std::memory_order_acq_rel);
  if (Synchronous()) {
    // Inside a callback of the run: this thread is the emulator thread.
    uc_emu_stop(handle_);
  } else if ((before & kScript) != 0 && Executing()) {
    // A second emuStop while the first has not been carried out: the guest
    // passes no control point (the library skips every hook once a stop of
    // its own was lost), so the library itself is asked as well.
    uc_emu_stop(handle_);
  }
}

void RunControl::Abandon() {
  stops_.fetch_or(kAbandon, std::memory_order_acq_rel);
  if (Synchronous()) {
    uc_emu_stop(handle_);
    return;
  }
  // A guest parked at a callback that will never be delivered, or whose
  // callback is running right now (it emitted 'exit'). Once let go the
  // emulator thread is back in the engine: script code is refused it until
  // the run is over, whatever the callback does when it returns.
  std::shared_ptr<HeldWait> wait;
  {
    std::lock_guard<std::mutex> lock(parkedMutex_);
    wait = parked_;
  }
  if (wait != nullptr && !wait->Released()) {
    if (Phase() == RunPhase::Parked) LeaveCallback();
    wait->Release(true);
  }
}

void RunControl::SetParked(std::shared_ptr<HeldWait> wait) {
  std::lock_guard<std::mutex> lock(parkedMutex_);
  parked_ = std::move(wait);
}

namespace {

// Kept in a holder: a thrown primitive cannot be referenced itself.
void Keep(napi_env env, napi_value error, napi_ref& slot) {
  if (slot != nullptr) return;
  napi_value holder = nullptr;
  if (napi_create_array_with_length(env, 1, &holder) == napi_ok && napi_set_element(env, holder, 0, error) == napi_ok) {
    napi_create_reference(env, holder, 1, &slot);
  }
}

napi_value Take(napi_env env, napi_ref& slot) {
  if (slot == nullptr) return nullptr;
  napi_value holder = nullptr;
  napi_value error = nullptr;
  napi_get_reference_value(env, slot, &holder);
  napi_delete_reference(env, slot);
  slot = nullptr;
  if (holder == nullptr || napi_get_element(env, holder, 0, &error) != napi_ok) return nullptr;
  return error;
}

}  // namespace

void RunControl::CallbackThrew(napi_env env, napi_value error) {
  Keep(env, error, exception_);
  stops_.fetch_or(kException, std::memory_order_acq_rel);
  // Inside the hook of a synchronous run this thread is the emulator
  // thread; a run thread stops as the held call returns to it.
  if (Synchronous()) uc_emu_stop(handle_);
}

napi_value RunControl::TakeException(napi_env env) { return Take(env, exception_); }

void RunControl::ScriptCallThrew(napi_env env, napi_value error) { Keep(env, error, scriptException_); }

napi_value RunControl::TakeScriptException(napi_env env) { return Take(env, scriptException_); }

void RunControl::DropExceptions(napi_env env) {
  if (exception_ != nullptr) napi_delete_reference(env, exception_);
  if (scriptException_ != nullptr) napi_delete_reference(env, scriptException_);
  exception_ = nullptr;
  scriptException_ = nullptr;
}

StopReason RunControl::LastStop() const {
  const RunPhase phase = Phase();
  if (phase == RunPhase::Executing || phase == RunPhase::Parked) return StopReason{};
  return last_;
}

bool RunControl::PollSlow(uc_engine* uc) {
  if (ticks_ == 0) {
    ticks_ = kPollTicks;
    // Terminating a Worker makes its environment refuse script code; a
    // synchronous run of that Worker notices it here and ends.
    if (pollEnvironment_ && !CanRunJavaScript(syncEnv_)) stops_.fetch_or(kAbandon, std::memory_order_acq_rel);
  }
  if (stops_.load(std::memory_order_acquire) == 0) return false;
  stoppedCleanly_ = true;
  uc_emu_stop(uc);
  return true;
}

void RunControl::StopAtBreakpoint(uc_engine* uc, uint64_t address) {
  breakpointAddress_ = address;
  stops_.fetch_or(kBreakpoint, std::memory_order_acq_rel);
  uc_emu_stop(uc);
}

void RunControl::StopFromHook(uc_engine* uc) {
  stoppedCleanly_ = true;
  uc_emu_stop(uc);
}

void RunControl::EnterLibrary() {
  stoppedCleanly_ = false;
  if (deadline_ == nullptr) return;
  std::lock_guard<std::mutex> lock(deadline_->mutex);
  deadline_->inLibrary = true;
}

void RunControl::LeaveLibrary() {
  if (deadline_ == nullptr) return;
  std::lock_guard<std::mutex> lock(deadline_->mutex);
  deadline_->inLibrary = false;
}

void RunControl::Record(StopReason reason) { last_ = reason; }

RunControl::SegmentEnd RunControl::AfterSegment(uc_err err) {
  const uint32_t stops = stops_.load(std::memory_order_acquire);
  if (err != UC_ERR_OK) {
    Record({StopKind::Fault, faultAddress_, err});
    return SegmentEnd::Recorded;
  }
  if ((stops & kEndsRun) == 0) {
    // Resumed only after a stop that a clean point made to install the
    // breakpoint hook: not after the run's own end (its until address, a
    // halt, the count) that came at the same moment.
    if ((stops & kInstallBreakpoint) != 0 && stoppedCleanly_) return SegmentEnd::Resume;
    return SegmentEnd::Natural;
  }
  if ((stops & kAbandon) != 0) {
    Record({StopKind::Abandoned, 0, UC_ERR_OK});
  } else if ((stops & kException) != 0) {
    Record({StopKind::Exception, 0, UC_ERR_OK});
  } else if ((stops & kBacklog) != 0) {
    Record({StopKind::Backlog, 0, UC_ERR_OK});
  } else if ((stops & kScript) != 0) {
    Record({StopKind::EmuStop, 0, UC_ERR_OK});
  } else if ((stops & kBreakpoint) != 0) {
    Record({StopKind::Breakpoint, breakpointAddress_, UC_ERR_OK});
  } else {
    Record({StopKind::TimeLimit, 0, UC_ERR_OK});
  }
  return SegmentEnd::Recorded;
}

void RunControl::Resumed() {
  // Served: a request of the same kind that comes later stops and resumes
  // once more. Terminal requests made meanwhile stay and end the run.
  stops_.fetch_and(~uint32_t{kInstallBreakpoint}, std::memory_order_acq_rel);
}

void RunControl::EndedNaturally(StopKind kind, uint64_t pc) { Record({kind, pc, UC_ERR_OK}); }

void RunControl::EndedBeforeStart(uc_err err) {
  if (err != UC_ERR_OK) {
    Record({StopKind::Fault, kNoAddress, err});
    return;
  }
  const uint32_t stops = stops_.load(std::memory_order_acquire);
  Record({(stops & kAbandon) != 0 ? StopKind::Abandoned : StopKind::EmuStop, 0, UC_ERR_OK});
}

bool RunControl::ArmTimeLimit(uint64_t timeout) {
  lastTimeLimit_ = timeout;
  // Limits beyond a few decades are as good as none, and would overflow
  // the clock's arithmetic.
  constexpr uint64_t kLongestLimit = uint64_t{1} << 50;
  if (timeout == 0 || timeout >= kLongestLimit) return true;
  const WatchdogClock::time_point deadline = WatchdogClock::now() + std::chrono::microseconds(timeout);
  try {
    if (deadline_ == nullptr) deadline_ = std::make_shared<DeadlineSlot>(this, handle_);
    {
      std::lock_guard<std::mutex> lock(deadline_->mutex);
      deadline_->handle = handle_;
      deadline_->armed = true;
      deadline_->deadline = deadline;
      deadline_->inLibrary = false;
    }
    ArmWatchdog(deadline_, deadline);
  } catch (...) {
    DisarmTimeLimit();
    return false;
  }
  return true;
}

void RunControl::DisarmTimeLimit() {
  if (deadline_ == nullptr) return;
  std::lock_guard<std::mutex> lock(deadline_->mutex);
  deadline_->armed = false;
  deadline_->inLibrary = false;
}

void RunControl::Detach() {
  if (deadline_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(deadline_->mutex);
    deadline_->control = nullptr;
    deadline_->armed = false;
    deadline_->inLibrary = false;
  }
  ForgetWatchdog(deadline_);
}

RunControl::~RunControl() { Detach(); }

}  // namespace tindral
