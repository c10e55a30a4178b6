// EngineWrap: the native object behind every JavaScript `Unicorn`. It owns one
// Unicorn engine and everything registered on it. The class is defined here;
// its methods live in the folder of the subsystem they belong to.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../hooks/thread_safe_callback.h"
#include "../memory/change_tracker.h"
#include "../memory/mapped_buffers.h"
#include "../snapshots/state_memo.h"

namespace tindral {

struct HookEntry;
struct InterruptWait;
struct ModuleData;
struct RestoredRegion;
struct SabHook;
enum class HookKind;

// The breakpoint addresses as the emulator thread looks them up before every
// instruction: a flat array for a few, an open-addressing table for many.
class BreakpointTable {
 public:
  bool Contains(uint64_t address) const {
    if (address == first_) return count_ != 0;
    return count_ > 1 && ContainsOther(address);
  }
  // For a set of at most one address, which the breakpoint hook looks up
  // with one comparison.
  bool Many() const { return count_ > 1; }
  bool IsOnly(uint64_t address) const { return address == first_ && count_ != 0; }
  void Assign(const std::unordered_set<uint64_t>& addresses);

 private:
  static constexpr uint32_t kLinear = 8;
  static constexpr uint64_t kEmpty = 0;
  uint64_t Slot(uint64_t address) const { return (address * 0x9E3779B97F4A7C15ull) >> shift_; }
  bool ContainsOther(uint64_t address) const;

  uint64_t first_ = 0;  // a member of the set when it is not empty
  uint32_t count_ = 0;
  uint64_t few_[kLinear] = {};
  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
  uint32_t shift_ = 64;
  bool hasEmptyKey_ = false;
};

// The arguments of one run, converted.
struct RunRequest {
  uint64_t begin;
  uint64_t until;
  uint64_t timeout;  // microseconds, 0 for none
  uint64_t count;    // instructions, 0 for none
};

class EngineWrap : public Napi::ObjectWrap<EngineWrap> {
 public:
  static const napi_type_tag kTypeTag;
  static Napi::Function DefineClass(Napi::Env env);

  explicit EngineWrap(const Napi::CallbackInfo& info);
  ~EngineWrap() override;

  // Emulation run control (src/emulation).
  Napi::Value EmuStart(const Napi::CallbackInfo& info);
  Napi::Value EmuStartAsync(const Napi::CallbackInfo& info);
  Napi::Value EmuStop(const Napi::CallbackInfo& info);

  // Guest memory (src/memory).
  Napi::Value MemMap(const Napi::CallbackInfo& info);
  Napi::Value MemMapPtr(const Napi::CallbackInfo& info);
  Napi::Value MemUnmap(const Napi::CallbackInfo& info);
  Napi::Value MemProtect(const Napi::CallbackInfo& info);
  Napi::Value MemRead(const Napi::CallbackInfo& info);
  Napi::Value MemWrite(const Napi::CallbackInfo& info);
  Napi::Value MemRegions(const Napi::CallbackInfo& info);

  // Registers (src/registers).
  Napi::Value RegRead(const Napi::CallbackInfo& info);
  Napi::Value RegWrite(const Napi::CallbackInfo& info);
  Napi::Value RegReadBatch(const Napi::CallbackInfo& info);
  Napi::Value RegWriteBatch(const Napi::CallbackInfo& info);

  // Hooks, trace rings and breakpoints (src/hooks).
  Napi::Value HookAdd(const Napi::CallbackInfo& info);
  Napi::Value HookDel(const Napi::CallbackInfo& info);
  Napi::Value HookAddSAB(const Napi::CallbackInfo& info);
  Napi::Value BreakpointAdd(const Napi::CallbackInfo& info);
  Napi::Value BreakpointDel(const Napi::CallbackInfo& info);

  // Contexts, snapshots, query and control (src/snapshots).
  Napi::Value ContextSave(const Napi::CallbackInfo& info);
  Napi::Value ContextRestore(const Napi::CallbackInfo& info);
  Napi::Value StateSave(const Napi::CallbackInfo& info);
  Napi::Value StateRestore(const Napi::CallbackInfo& info);
  Napi::Value Query(const Napi::CallbackInfo& info);
  Napi::Value CtlWrite(const Napi::CallbackInfo& info);
  Napi::Value CtlRead(const Napi::CallbackInfo& info);

  // Lifecycle and accessors (src/engine).
  Napi::Value Close(const Napi::CallbackInfo& info);
  Napi::Value GetArch(const Napi::CallbackInfo& info);
  Napi::Value GetMode(const Napi::CallbackInfo& info);
  Napi::Value GetHandle(const Napi::CallbackInfo& info);
  Napi::Value GetPageSize(const Napi::CallbackInfo& info);

  // Byte width of a register of this engine's architecture and mode.
  size_t RegisterWidth(int32_t regId) const;

  // Runs the guest on the calling thread, which becomes the emulator thread.
  uc_err RunGuest(const RunRequest& run);

  // The environment can no longer run JavaScript: end the current run.
  void AbandonRun();

  // From a hook on the emulator thread: ends the run for good (no resume).
  void EndRunFromHook(uc_engine* uc);

  // From a hook on the emulator thread, acting on controlPending: stops the
  // run before the current block or instruction.
  void StopAtControlPoint(uc_engine* uc) {
    controlStopped.store(true, std::memory_order_relaxed);
    uc_emu_stop(uc);
  }

  // The interrupt wait the emulator thread is parked on, if any.
  void SetPendingInterrupt(std::shared_ptr<InterruptWait> wait);

  // From the run's control point: now and then tells the JavaScript thread
  // that the run goes on, so that an environment shutting down notices it.
  static constexpr uint32_t kHeartbeatTicks = 1u << 22;
  void Heartbeat() {
    if (--controlTicks != 0) return;
    controlTicks = kHeartbeatTicks;
    PostHeartbeat();
  }
  void PostHeartbeat();

  // From an interrupt hook, once its callback has returned: asks the control
  // point to end a run whose time limit has passed. The library's own stop
  // is lost when an interrupt callback moves the program counter.
  void CheckRunDeadline();

  // Engine state. Members are destroyed in reverse declaration order.
  uc_engine* handle = nullptr;
  int32_t arch = UC_ARCH_X86;
  int32_t mode = UC_MODE_64;
  bool closed = false;
  // Tells engines apart for the whole life of the process (handles are
  // reused once an engine has closed).
  const uint64_t serial;
  // An asynchronous run is pending, or a synchronous one is in progress
  // (script code then runs only inside interrupt callbacks): the methods with
  // a running guard refuse. Written on the JavaScript thread only.
  std::atomic<bool> running{false};
  // The emulator thread of an asynchronous run may be executing guest code:
  // every other engine call from the JavaScript thread is refused. False
  // while it waits for an interrupt callback and once the run has returned.
  std::atomic<bool> guestExecuting{false};
  // The worker-pool thread of an asynchronous run is inside its run.
  std::atomic<bool> workerInside{false};
  // emuStop was called during the current run.
  std::atomic<bool> stopRequested{false};
  // The emulator thread of an asynchronous run is asked to stop at its next
  // control point (a stop, or the installation of the breakpoint hook), and
  // whether a control point did stop it.
  std::atomic<bool> controlPending{false};
  std::atomic<bool> controlStopped{false};
  // Set for good when the environment could not run a hook callback.
  std::atomic<bool> runAbandoned{false};
  // Control-point calls left until the next heartbeat (emulator thread
  // only), and whether a heartbeat waits to be delivered.
  uint32_t controlTicks = kHeartbeatTicks;
  std::atomic<bool> heartbeatQueued{false};
  // When the current run's time limit ends (emulator thread only).
  std::chrono::steady_clock::time_point runDeadline{};
  bool runHasDeadline = false;
  std::mutex mutex;  // guards hooks, sabHooks and the breakpoint fields
  std::unordered_map<uc_hook, std::unique_ptr<HookEntry>> hooks;
  std::unordered_map<uc_hook, std::unique_ptr<SabHook>> sabHooks;
  // Records of hooks the script deleted. libunicorn 2.0.1 marks a deleted
  // hook and is meant to drop it at the end of its next run, but it has been
  // seen calling a deleted hook's trampoline with its record runs later. So
  // a deleted record stays, inactive and stripped of its queue, callback and
  // buffers, until the engine is closed.
  std::vector<std::unique_ptr<HookEntry>> retiredHooks;
  std::vector<std::unique_ptr<SabHook>> retiredTraces;
  void ReleaseRetiredHooks();
  std::unordered_set<uint64_t> breakpoints;
  // Bumped, with `mutex` held, by every change of `breakpoints`.
  std::atomic<uint64_t> breakpointVersion{0};
  // The emulator thread's copy of `breakpoints` and the version it was
  // copied at. Only the thread running the guest touches them; runs follow
  // one another with a happens-before edge (the worker pool's queue, or the
  // JavaScript thread itself), so they need no lock of their own.
  BreakpointTable breakpointTable;
  uint64_t breakpointSeen = 0;
  void RefreshBreakpoints();
  uc_hook breakpointHook = 0;
  bool breakpointHookInstalled = false;
  bool breakpointInstallRequested = false;  // asks the emulator thread to install it
  // The block hook that is the control point of asynchronous runs without
  // per-instruction hooks.
  uc_hook controlHook = 0;
  bool controlHookInstalled = false;
  std::atomic<int32_t> autoMapCount{0};
  // Sequence numbers of code and trace events. Only the thread running the
  // guest takes them (runs never overlap), so taking one needs no atomic
  // read-modify-write; the atomic keeps other readers well defined.
  std::atomic<uint64_t> traceSequence{0};
  uint64_t NextSequence() {
    const uint64_t sequence = traceSequence.load(std::memory_order_relaxed);
    traceSequence.store(sequence + 1, std::memory_order_relaxed);
    return sequence;
  }
  // During a synchronous run: its environment, and the exception an
  // interrupt callback threw (rethrown by emuStart).
  napi_env syncRunEnv = nullptr;
  napi_ref syncRunError = nullptr;
  MappedBuffers mappedBuffers;
  // What changed in guest memory since it last held a saved state's bytes,
  // and the objects of the state last restored.
  ChangeTracker changeTracker;
  StateMemo stateMemo;
  ModuleData* moduleData = nullptr;  // of the environment that created the engine
  std::mutex interruptMutex;         // guards pendingInterrupt
  std::shared_ptr<InterruptWait> pendingInterrupt;
  // Carries heartbeats of asynchronous runs; created with the first one and
  // unreferenced, so it never keeps the process alive.
  std::unique_ptr<ThreadSafeCallback> runSignal;

 private:
  // Guards, in the order every method applies them.
  void RequireOpen(napi_env env) const;
  void RequireNotRunning(napi_env env, const char* text) const;
  void RequireNotExecuting(napi_env env, const char* text) const;
  void RequireRestorable(napi_env env) const;

  // Before a run: control hooks and translation cache brought up to date.
  void PrepareRun(const RunRequest& run, bool asynchronous);
  void RemoveCachedBlocks();
  // Drops translations of [address, address + length) after a write there.
  void InvalidateCode(uint64_t address, uint64_t length);
  bool ResumeAddress(uint64_t& address) const;
  // Sets the program counter to `begin` as the library does at a run's start.
  void PlaceAtBegin(uint64_t begin);
  bool HasHookKind(HookKind kind) const;
  // A trace ring that sees every instruction, and so can be the control
  // point of a run. Call with `mutex` held.
  bool HasWholeSpaceTrace() const;

  // Asks for a stop at a clean point for installing the breakpoint hook.
  void RequestControlStop();

  // Called with `mutex` held.
  uc_err InstallBreakpointHook();
  void RemoveBreakpointHook();
  uc_err SetControlHook(bool wanted);

  // How stateRestore brings memory back: the regions of the state mapped
  // afresh, or their contents written back into the same layout; and the
  // write of [offset, offset + length) of one region (src/snapshots).
  void ReplaceLayout(napi_env env, const RestoredRegion* regions, size_t regionCount, const uc_mem_region* current,
                     uint32_t count);
  // Ranges of memory that may hold translated code, written by a restore.
  using CodeRanges = std::vector<std::pair<uint64_t, uint64_t>>;
  void RestoreContents(napi_env env, const RestoredRegion* regions, const uc_mem_region* current, uint32_t count,
                       CodeRanges& rewritten);
  void WriteBack(napi_env env, const RestoredRegion& region, uint64_t offset, uint64_t length,
                 CodeRanges* rewritten);

  // A new UnicornContext owning `context`, saved by this engine.
  Napi::Value NewContextObject(napi_env env, uc_context* context);
  uc_context* ContextOf(napi_env env, napi_value value) const;

  // Deletes every hook and trace hook (close and teardown).
  void ReleaseAllHooks();

  // Tells V8 of the native memory of an open engine, or takes it back once.
  void ReportNativeCost(napi_env env, bool open);
  bool nativeCostReported = false;

  bool translationStale = false;
  bool lastRunCounted = false;
  bool runResumable = false;
};

}  // namespace tindral
