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
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../emulation/run_control.h"
#include "../hooks/event_queue.h"
#include "../hooks/thread_safe_callback.h"
#include "../memory/change_tracker.h"
#include "../memory/code_footprint.h"
#include "../memory/devices.h"
#include "../memory/mapped_buffers.h"
#include "../registers/register_access.h"
#include "arguments.h"
#include "../snapshots/state_memo.h"
#include "guards.h"

namespace tindral {

struct AsyncRun;
struct CoverageHook;
struct HookEntry;
struct ModuleData;
struct RestoredRegion;
struct SabHook;
class RunThreadLink;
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

class EngineWrap;

// What an object that must not keep an engine alive holds of it: the engine
// while its native object lives (JavaScript thread only).
struct EngineLink {
  EngineWrap* engine;
};

class EngineWrap : public Napi::ObjectWrap<EngineWrap> {
 public:
  static constexpr bool kTagged = true;  // method_binding.h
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

  // Members defined after the first 31.
  Napi::Value GetStopReason(const Napi::CallbackInfo& info);
  Napi::Value MmioMap(const Napi::CallbackInfo& info);
  Napi::Value HookAddCoverage(const Napi::CallbackInfo& info);

  // Throws the refusal of `guard` when the engine does not allow the call
  // now (guards.h); the method trampoline calls it before every method.
  void Require(napi_env env, const Guard& guard) const;

  // Byte width of a register of this engine's architecture and mode.
  size_t RegisterWidth(int32_t regId) const;
  // What crosses for register `regId` (register_access.h): the width rule's
  // answer, looked up in this engine's table for the common identifiers.
  RegisterKind Describe(int32_t regId) const;

  // Runs the guest on the calling thread, which becomes the emulator thread,
  // until the run ends; why it ended is then recorded in `control`.
  uc_err RunGuest(const RunRequest& run);

  // The environment's runs end now: the process or the Worker is exiting.
  // Returns once the run has left the library (waiting at most `patience`).
  void AbandonRunAndWait(std::chrono::milliseconds patience);

  // On the JavaScript thread, once an asynchronous run has returned.
  void CompleteAsyncRun(napi_env env);
  // Once every hook has delivered the run's events: the promise settles.
  void SettleAsyncRun(napi_env env);

  // Engine state. Members are destroyed in reverse declaration order.
  uc_engine* handle = nullptr;
  int32_t arch = UC_ARCH_X86;
  int32_t mode = UC_MODE_64;
  bool closed = false;
  // Tells engines apart for the whole life of the process (handles are
  // reused once an engine has closed).
  const uint64_t serial;
  // Cleared as the engine's native object goes (the contexts it saved hold it).
  const std::shared_ptr<EngineLink> link = std::make_shared<EngineLink>(EngineLink{this});
  // The environment that created the engine, and its JavaScript thread:
  // callbacks reached on that thread are called right there.
  napi_env env = nullptr;
  std::thread::id jsThread;
  // The run's state and its changes: the phase every guard reads, the stops
  // asked for, why the last run ended.
  RunControl control{handle};
  std::mutex mutex;  // guards hooks, sabHooks, coverageHooks and the breakpoint fields
  // `hooks`, `sabHooks` and `coverageHooks` change only on the JavaScript
  // thread, with `mutex` held, and only while no run is under way (hookAdd,
  // hookDel, hookAddSAB and hookAddCoverage need the engine idle; close and
  // the finaliser come after the run). So the JavaScript thread may read
  // them without the lock, and the emulator thread never reads the maps at
  // all: each trampoline gets its record as the library's user data.
  std::unordered_map<uc_hook, std::unique_ptr<HookEntry>> hooks;
  std::unordered_map<uc_hook, std::unique_ptr<SabHook>> sabHooks;
  std::unordered_map<uc_hook, std::unique_ptr<CoverageHook>> coverageHooks;
  // Records of hooks the script deleted. libunicorn 2.0.1 marks a deleted
  // hook and is meant to drop it at the end of its next run, but it has been
  // seen calling a deleted hook's trampoline with its record runs later. So
  // a deleted record stays, inactive and stripped of its queue, callback and
  // buffers, until the engine is closed.
  std::vector<std::unique_ptr<HookEntry>> retiredHooks;
  std::vector<std::unique_ptr<SabHook>> retiredTraces;
  std::vector<std::unique_ptr<CoverageHook>> retiredCoverage;
  // The memory-mapped devices (mmioMap).
  Devices devices;
  void ReleaseRetiredHooks();
  std::unordered_set<uint64_t> breakpoints;
  // Bumped, with `mutex` held, by every change of `breakpoints`.
  std::atomic<uint64_t> breakpointVersion{0};
  // The emulator thread's copy of `breakpoints` and the version it was
  // copied at. Only the thread running the guest touches them; runs follow
  // one another with a happens-before edge (the start of the run thread, or
  // the JavaScript thread itself), so they need no lock of their own.
  BreakpointTable breakpointTable;
  uint64_t breakpointSeen = 0;
  void RefreshBreakpoints();
  uc_hook breakpointHook = 0;
  bool breakpointHookInstalled = false;
  // A breakpoint was added during a run without the breakpoint hook: the
  // run loop installs it at the stop it asked for (under `mutex`).
  bool breakpointInstallRequested = false;
  // The block hook that is the control point of runs without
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
  // Set before each run (PrepareRun), read by the memory trampolines on the
  // thread that runs the guest: whether the run takes sequence numbers (it
  // has a code hook or a trace ring), and the next one as it starts.
  bool runSequenced = false;
  uint64_t runSequenceStart = 0;
  // A memory event's EventRecord::flags, and its sequence number in
  // `sequence`: that of the last code event taken.
  uint16_t MemorySequence(uint64_t& sequence) const {
    if (!runSequenced) return 0;
    const uint64_t next = traceSequence.load(std::memory_order_relaxed);
    sequence = next - 1;
    return next != runSequenceStart ? kSequenced | kAfterCodeEvent : kSequenced;
  }
  MappedBuffers mappedBuffers;
  // What changed in guest memory since it last held a saved state's bytes,
  // and the objects of the state last restored.
  ChangeTracker changeTracker;
  StateMemo stateMemo;
  // Where translated code may be cached; taken in after every run and
  // cached-block request, on the JavaScript thread.
  CodeFootprint codeFootprint;
  // Of the environment that created the engine. At environment teardown the
  // runtime finalises wrapped objects before the instance data, so it
  // outlives the engine.
  ModuleData* moduleData = nullptr;
  // Cached translations may be out of date: the next run drops them.
  bool translationStale = false;
  // UC_CTL_UC_USE_EXITS is on: runs end at the exits instead of `until`.
  bool exitsEnabled = false;

 private:
  // Before a run: control hooks and translation cache brought up to date.
  void PrepareRun(const RunRequest& run, bool asynchronous, bool pollEnvironment);
  void RemoveCachedBlocks();
  // Drops translations of [address, address + length) after a write there.
  void InvalidateCode(uint64_t address, uint64_t length);
  // Where a run stopped at a clean point goes on; false where that cannot be
  // told exactly.
  bool ResumeAddress(uint64_t& address) const;
  // memRead(address, size, target): into the caller's view.
  Napi::Value MemReadInto(napi_env env, uint64_t address, uint64_t size, napi_value target, const ByteView& view);
  // Sets the program counter to `begin` as the library does at a run's start.
  void PlaceAtBegin(uint64_t begin);
  // Records why a run that the module did not stop ended.
  void RecordNaturalEnd(const RunRequest& run);
  bool AtExit(uint64_t address) const;
  // Serves a stop made to install the breakpoint hook; false when the run
  // cannot go on.
  bool ServeInstallStop();
  bool HasHookKind(HookKind kind) const;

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

  // The asynchronous run in progress: its promise and what keeps the engine
  // alive for it (JavaScript thread only), and the link to its run thread.
  std::unique_ptr<AsyncRun> asyncRun;
  std::shared_ptr<RunThreadLink> runThread;
  uc_err asyncResult = UC_ERR_OK;  // written by the run thread before it returns
  // Carries "the run has returned" to the JavaScript thread; created with
  // the first asynchronous run, and referenced only while one is pending.
  ThreadSafeCallback runSignal;
  // An environment cleanup hook while an asynchronous run is pending.
  static void TearDownRun(void* engine);

  // Tells V8 of the native memory of an open engine, or takes it back once.
  void ReportNativeCost(napi_env env, bool open);
  bool nativeCostReported = false;

  bool lastRunCounted = false;
  bool runResumable = false;

  // The widths of the plain registers among identifiers 0 to
  // kDescribedRegisters - 1 (0 for records), filled once the engine is open.
  static constexpr int32_t kDescribedRegisters = 512;
  uint8_t registerWidths[kDescribedRegisters] = {};
};

}  // namespace tindral
