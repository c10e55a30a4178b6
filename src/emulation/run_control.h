// RunControl: the state of an engine's run and every change of it. One per
// engine (EngineWrap::control); hooks and methods call its operations and
// never store run state themselves.
//
// Phases, and the operation and thread that make each change:
//
//   from       to         operation       thread
//   Idle       Executing  BeginSync       JavaScript, in emuStart
//   Idle       Executing  BeginAsync      JavaScript, in emuStartAsync (the run thread starts after)
//   Executing  Parked     EnterCallback   JavaScript: a callback that holds the guest is about to
//                                         run (inline in emuStart, delivered during emuStartAsync)
//   Parked     Executing  LeaveCallback   JavaScript: that callback has returned
//   Executing  Idle       FinishSync      JavaScript, as emuStart returns
//   Executing  Returned   FinishAsync     run thread, once the library has returned; it touches
//                                         the engine no more after this
//   Returned   Idle       Settle          JavaScript, once every event of the run is delivered;
//                                         the promise settles right after
//
// What the JavaScript thread may do follows from the phase: methods that need
// the engine idle refuse in every phase but Idle; methods that call into the
// library refuse only while the guest is Executing (in a synchronous run
// script code runs only inside callbacks, so it never sees Executing).
//
// Stops. A stop is asked for with its reason, a bit of `stops_`, from any
// thread. The control point (Poll), a hook that runs before every block or
// instruction, stops the guest as soon as any bit is set; after each return
// of the library the run loop decides from the bits alone whether the run
// ends (AfterSegment). Only kInstallBreakpoint lets the run go on: it is
// served, cleared and the guest resumed where it stopped, so a request that
// comes after its work was done costs one stop and resume, never the run.
// BeginSync and BeginAsync clear every bit; nothing else clears a bit that
// ends the run.
//
// Why the run ended (stopReason) is decided on the thread that runs the
// guest and published with the phase change out of Executing.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tindral {

struct HeldWait;
class DeadlineSlot;

enum class RunPhase : uint8_t { Idle, Executing, Parked, Returned };

enum class StopKind : uint8_t {
  None,        // no run has ended yet
  Until,       // the guest reached the run's end address
  Count,       // the instruction count ran out
  TimeLimit,   // the time limit passed
  EmuStop,     // emuStop()
  Breakpoint,  // a native breakpoint (address)
  Exception,   // a callback threw (emuStart rethrows it)
  Fault,       // the library reported an error (error)
  Abandoned,   // the environment could no longer serve the run
  Backlog,     // a synchronous run's hook queued more events than it may hold
  Halt,        // the guest stopped by itself (an x86 hlt, for example)
};

struct StopReason {
  StopKind kind = StopKind::None;
  // Breakpoint: its address; Until, Count, Halt: the program counter; Fault:
  // the address of the access, when an invalid-memory hook saw it (else ~0).
  uint64_t address = 0;
  uc_err error = UC_ERR_OK;  // Fault
};

class RunControl {
 public:
  // Why a stop is asked for; several may be pending at once.
  enum Stop : uint32_t {
    kScript = 1u << 0,             // emuStop
    kTimeLimit = 1u << 1,          // the watchdog: the deadline passed
    kInstallBreakpoint = 1u << 2,  // breakpointAdd during a run without the breakpoint hook
    kAbandon = 1u << 3,            // the environment cannot run the run's callbacks
    kException = 1u << 4,          // a callback of a synchronous run threw
    kBreakpoint = 1u << 5,         // the breakpoint hook found the address
    kBacklog = 1u << 6,            // a synchronous run's hook queued too many events
  };
  static constexpr uint32_t kEndsRun = ~uint32_t{kInstallBreakpoint};

  explicit RunControl(uc_engine* const& handle) : handle_(handle) {}
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // --- JavaScript thread -------------------------------------------------

  RunPhase Phase() const { return phase_.load(std::memory_order_acquire); }
  bool Idle() const { return Phase() == RunPhase::Idle; }
  bool Executing() const { return Phase() == RunPhase::Executing; }
  bool Synchronous() const { return syncEnv_ != nullptr; }

  // `pollEnvironment`: the control point checks now and then that `env` can
  // still run JavaScript (a synchronous run in a Worker).
  void BeginSync(napi_env env, bool pollEnvironment);
  void FinishSync();
  void BeginAsync();
  void Settle();

  // The environment of the synchronous run in progress (inside its callbacks).
  napi_env SyncEnv() const { return syncEnv_; }

  void EnterCallback() { phase_.store(RunPhase::Parked, std::memory_order_release); }
  void LeaveCallback() { phase_.store(RunPhase::Executing, std::memory_order_release); }

  // emuStop during a run. From a callback of a synchronous run the library
  // is asked at once (this thread is inside its hook); an asynchronous run
  // stops at its control point, or when its held callback returns.
  void RequestScriptStop();

  // The environment can no longer run the run's callbacks: the run ends at
  // its next control point, and a guest parked in a callback is let go.
  void Abandon();

  // A callback that holds the guest threw `error`: the run stops, and
  // emuStart rethrows it, or the promise of emuStartAsync rejects with it.
  void CallbackThrew(napi_env env, napi_value error);
  // The exception that ended the run, once (null when none).
  napi_value TakeException(napi_env env);
  // A callback called during a script's own call into the library (a
  // device's, as memRead reads its region) threw: that call throws it.
  void ScriptCallThrew(napi_env env, napi_value error);
  napi_value TakeScriptException(napi_env env);
  // At teardown: exceptions nobody will take.
  void DropExceptions(napi_env env);

  // What ended the last run; None while one is under way.
  StopReason LastStop() const;

  // --- any thread --------------------------------------------------------

  void RequestStop(Stop reason) { stops_.fetch_or(reason, std::memory_order_acq_rel); }
  bool StopRequested() const { return stops_.load(std::memory_order_acquire) != 0; }
  // A stop that ends the run is pending.
  bool EndRequested() const { return (stops_.load(std::memory_order_acquire) & kEndsRun) != 0; }
  // The breakpoint hook's installation is asked for.
  bool InstallRequested() const { return (stops_.load(std::memory_order_acquire) & kInstallBreakpoint) != 0; }
  bool Abandoned() const { return (stops_.load(std::memory_order_relaxed) & kAbandon) != 0; }
  // A callback threw or the run was abandoned: no further callback is called.
  bool CallbacksStopped() const {
    return (stops_.load(std::memory_order_relaxed) & (kAbandon | kException)) != 0;
  }

  // --- emulator thread ---------------------------------------------------

  // The control point: before a block or instruction. Stops the guest there
  // when a stop is pending; true when it did.
  bool Poll(uc_engine* uc) { return !PollIsQuick() && PollSlow(uc); }
  // Poll in two steps, for hooks that keep their common way free of calls:
  // PollIsQuick is true when no stop is asked for and no look at the
  // environment is due; else PollSlow (and only it) finishes the poll.
  bool PollIsQuick() { return stops_.load(std::memory_order_relaxed) == 0 && --ticks_ != 0; }
  bool PollSlow(uc_engine* uc);

  // An invalid-memory hook saw the access that the run's fault is about.
  void NoteFaultAddress(uint64_t address) { faultAddress_ = address; }

  // A breakpoint at `address`, about to execute: the run ends there.
  void StopAtBreakpoint(uc_engine* uc, uint64_t address);

  // A hook of a synchronous run queued more events than it may hold.
  void EndForBacklog(uc_engine* uc) {
    stops_.fetch_or(kBacklog, std::memory_order_acq_rel);
    uc_emu_stop(uc);
  }

  // From a hook whose callback asked for a stop (or during which one was
  // asked for): stop where the library stops when a hook calls
  // uc_emu_stop. A clean point, as the control point is: a run stopped
  // there to install the breakpoint hook is resumed.
  void StopFromHook(uc_engine* uc);

  // Around each call of uc_emu_start.
  void EnterLibrary();
  void LeaveLibrary();

  // After the library returned `err`: Resume when the run goes on (only a
  // breakpoint-hook installation was asked for, and the guest stopped at a
  // clean point; the caller serves it and calls Resumed()); Recorded when
  // the run ended for a reason recorded here; Natural when it ended without
  // a stop of the module's (the caller records it with EndedNaturally).
  enum class SegmentEnd { Resume, Recorded, Natural };
  SegmentEnd AfterSegment(uc_err err);
  void Resumed();
  // The run ended without a stop of the module's: at `until`, after its
  // count, or by the guest itself; `pc` is the program counter.
  void EndedNaturally(StopKind kind, uint64_t pc);
  // A run that ended before the library was entered, or that could not
  // go on after a stop.
  void EndedBeforeStart(uc_err err);
  void EndedWithFault(uc_err err) { Record({StopKind::Fault, kNoAddress, err}); }

  void FinishAsync();

  // A guest parked in a callback, so that Abandon can let it go.
  void SetParked(std::shared_ptr<HeldWait> wait);

  // A short cut for held calls of asynchronous runs: right after it has run
  // one, the JavaScript thread stays a while for the next (OpenOffers, then
  // TakeOffer until CloseOffers), and the run thread hands that one over
  // here instead of through the event loop. OfferCall (run thread) fails
  // once the offers are closed; CloseOffers returns a call offered meanwhile.
  bool OfferCall(void* call) {
    void* open = nullptr;
    return offered_.compare_exchange_strong(open, call, std::memory_order_acq_rel);
  }
  void OpenOffers() { offered_.store(nullptr, std::memory_order_release); }
  void* TakeOffer() {
    void* call = offered_.load(std::memory_order_acquire);
    if (call == nullptr || call == kOffersClosed) return nullptr;
    return offered_.compare_exchange_strong(call, nullptr, std::memory_order_acq_rel) ? call : nullptr;
  }
  void* CloseOffers() {
    void* call = offered_.exchange(kOffersClosed, std::memory_order_acq_rel);
    return call == kOffersClosed ? nullptr : call;
  }

  // --- time limits ----------------------------------------------------------

  // Arms the watchdog for this run (`timeout` microseconds from now; 0 for
  // none). False when the watchdog cannot keep it (its thread could not be
  // started): the library is then given the limit.
  bool ArmTimeLimit(uint64_t timeout);
  // The time limit the last run that reached the library was given, in
  // microseconds (what the library itself would report of it).
  uint64_t LastTimeLimit() const { return lastTimeLimit_; }
  void DisarmTimeLimit();

  // The engine is going away: the watchdog leaves it alone from now on.
  void Detach();
  ~RunControl();

 private:
  void Record(StopReason reason);

  uc_engine* const& handle_;
  std::atomic<RunPhase> phase_{RunPhase::Idle};
  std::atomic<uint32_t> stops_{0};

  // Emulator thread only.
  static constexpr uint32_t kPollTicks = 1u << 16;
  uint32_t ticks_ = kPollTicks;
  bool stoppedCleanly_ = false;  // by the control point or a hook, not by the library's own end
  bool pollEnvironment_ = false;
  uint64_t breakpointAddress_ = 0;
  static constexpr uint64_t kNoAddress = ~uint64_t{0};
  uint64_t faultAddress_ = kNoAddress;

  // Written on the emulator thread before the phase leaves Executing; read
  // on the JavaScript thread after.
  StopReason last_;

  // JavaScript thread only.
  napi_env syncEnv_ = nullptr;
  napi_ref exception_ = nullptr;
  napi_ref scriptException_ = nullptr;

  std::mutex parkedMutex_;  // guards parked_
  std::shared_ptr<HeldWait> parked_;
  static inline void* const kOffersClosed = reinterpret_cast<void*>(uintptr_t{1});
  std::atomic<void*> offered_{kOffersClosed};

  uint64_t lastTimeLimit_ = 0;  // emulator thread, published with the phase

  // Shared with the watchdog while a time limit is armed.
  std::shared_ptr<DeadlineSlot> deadline_;
};

}  // namespace tindral
