// What every run does around the library's uc_emu_start, for synchronous and
// asynchronous runs alike: bring the translation cache and the run's control
// hooks up to date before the run, and resume the guest after a stop that
// only served to install the breakpoint hook.
#include <chrono>

#include "../engine/engine_wrap.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"

namespace tindral {

bool EngineWrap::HasHookKind(HookKind kind) const {
  for (const auto& entry : hooks) {
    if (entry.second->kind == kind) return true;
  }
  return false;
}

bool EngineWrap::HasWholeSpaceTrace() const {
  for (const auto& trace : sabHooks) {
    if (trace.second->wholeSpace) return true;
  }
  return false;
}

namespace {

// The program counter of the architectures whose run starts by writing its
// begin address there as it is (x86's 16-bit mode and ARM's Thumb bit aside),
// or -1.
int ProgramCounter(int32_t arch, int32_t mode) {
  switch (arch) {
    case UC_ARCH_X86:
      if (mode == UC_MODE_16) return -1;
      return mode == UC_MODE_64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
    case UC_ARCH_ARM: return UC_ARM_REG_PC;
    case UC_ARCH_ARM64: return UC_ARM64_REG_PC;
    case UC_ARCH_MIPS: return UC_MIPS_REG_PC;
    case UC_ARCH_PPC: return UC_PPC_REG_PC;
    case UC_ARCH_SPARC: return UC_SPARC_REG_PC;
    case UC_ARCH_M68K: return UC_M68K_REG_PC;
    case UC_ARCH_RISCV: return UC_RISCV_REG_PC;
    case UC_ARCH_S390X: return UC_S390X_REG_PC;
    case UC_ARCH_TRICORE: return UC_TRICORE_REG_PC;
    default: return -1;
  }
}

bool CanResume(int32_t arch) {
  // SPARC's next-PC, and unknown architectures, cannot be restarted exactly.
  return arch >= UC_ARCH_ARM && arch <= UC_ARCH_RISCV && arch != UC_ARCH_SPARC;
}

}  // namespace

bool EngineWrap::ResumeAddress(uint64_t& address) const {
  if (arch == UC_ARCH_X86 && mode == UC_MODE_16) {
    uint64_t ip = 0;
    uint64_t cs = 0;
    if (uc_reg_read(handle, UC_X86_REG_IP, &ip) != UC_ERR_OK ||
        uc_reg_read(handle, UC_X86_REG_CS, &cs) != UC_ERR_OK) {
      return false;
    }
    address = (cs & 0xFFFF) * 16 + (ip & 0xFFFF);
    return true;
  }
  if (!CanResume(arch)) return false;
  // Registers narrower than 64 bits fill only the low bytes of `pc`.
  uint64_t pc = 0;
  if (uc_reg_read(handle, ProgramCounter(arch, mode), &pc) != UC_ERR_OK) return false;
  if (arch == UC_ARCH_ARM) {
    uint64_t cpsr = 0;
    if (uc_reg_read(handle, UC_ARM_REG_CPSR, &cpsr) != UC_ERR_OK) return false;
    const bool thumb = (mode & UC_MODE_MCLASS) != 0 || (cpsr & 0x20) != 0;
    pc = (pc & 0xFFFFFFFFu) | (thumb ? 1 : 0);
  }
  address = pc;
  return true;
}

namespace {

// The control point of asynchronous runs without per-instruction hooks: a
// block hook that carries out stops asked for from the JavaScript thread.
// The library's own cross-thread stop can leave the program counter at an
// earlier block than the one about to run; a stop made from a hook cannot.
void onRunControl(uc_engine* uc, uint64_t /*address*/, uint32_t /*size*/, void* userData) {
  auto* engine = static_cast<EngineWrap*>(userData);
  if (engine->controlPending.load(std::memory_order_relaxed)) {
    engine->StopAtControlPoint(uc);
    return;
  }
  engine->Heartbeat();
}

}  // namespace

uc_err EngineWrap::SetControlHook(bool wanted) {
  if (wanted == controlHookInstalled) return UC_ERR_OK;
  if (!wanted) {
    uc_hook_del(handle, controlHook);
    controlHook = 0;
    controlHookInstalled = false;
  } else {
    uc_hook added = 0;
    uc_err err = uc_hook_add(handle, &added, UC_HOOK_BLOCK, reinterpret_cast<void*>(&onRunControl),
                             this, 1, 0);
    if (err != UC_ERR_OK) return err;
    controlHook = added;
    controlHookInstalled = true;
  }
  translationStale = true;
  return UC_ERR_OK;
}

void EngineWrap::PrepareRun(const RunRequest& run, bool asynchronous) {
  const uint64_t count = run.count;
  // No emulator thread runs yet: an asynchronous run's thread is started
  // after this (queueing it is the synchronization), a synchronous run is
  // this thread. Plain stores are enough.
  stopRequested.store(false, std::memory_order_relaxed);
  controlPending.store(false, std::memory_order_relaxed);
  runAbandoned.store(false, std::memory_order_relaxed);
  autoMapCount.store(0, std::memory_order_relaxed);

  // Stops asked for while the guest runs must happen from a hook on the
  // emulator thread. Runs that have per-instruction hooks anyway get the
  // breakpoint hook as that control point; asynchronous runs without them
  // get the cheaper block hook, and are resumed where they stopped when a
  // breakpoint is added. In a synchronous run script code runs only inside
  // interrupt callbacks, which are clean stopping points already.
  const bool perInstruction = count != 0 || HasHookKind(HookKind::Code) || !sabHooks.empty();
  const bool resumable = count == 0 && CanResume(arch);
  const bool mayChange = asynchronous || HasHookKind(HookKind::Interrupt);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& trace : sabHooks) ReadConsumerTail(*trace.second);
    breakpointInstallRequested = false;
    // A trace ring that sees every instruction acts on stops before each one
    // already: a resumable run needs no other control point. (Runs with code
    // hooks keep the breakpoint hook: with a code hook as the control point,
    // a run with breakpoints added and deleted in bulk while it ran ended
    // once under load, unexplained.)
    const bool hooksControl = resumable && HasWholeSpaceTrace();
    const bool breakpointHookWanted = !breakpoints.empty() ||
                                      (asynchronous && perInstruction && !hooksControl) ||
                                      (mayChange && !resumable);
    if (breakpointHookWanted && !breakpointHookInstalled) {
      if (InstallBreakpointHook() == UC_ERR_OK) translationStale = true;
    } else if (!breakpointHookWanted && breakpointHookInstalled) {
      RemoveBreakpointHook();
      translationStale = true;
    }
    // A time limit that interrupt callbacks can make the library lose is
    // enforced at the control point.
    const bool timedInterrupts = run.timeout != 0 && HasHookKind(HookKind::Interrupt);
    SetControlHook((asynchronous || timedInterrupts) && !breakpointHookInstalled && !hooksControl);
    runResumable = resumable;
  }

  // The library inserts its instruction-counting hook without retranslating,
  // and blocks cached before a hook was added never call it: both need the
  // cached blocks gone.
  const bool counted = count != 0;
  if (translationStale || (counted && !lastRunCounted)) {
    RemoveCachedBlocks();
    translationStale = false;
  }
  lastRunCounted = counted;
}

void EngineWrap::PlaceAtBegin(uint64_t begin) {
  uint64_t value = begin;
  int reg = ProgramCounter(arch, mode);
  if (arch == UC_ARCH_X86 && mode == UC_MODE_16) {
    uint64_t cs = 0;
    if (uc_reg_read(handle, UC_X86_REG_CS, &cs) != UC_ERR_OK) return;
    value = begin - (cs & 0xFFFF) * 16;
    reg = UC_X86_REG_IP;
  }
  if (reg < 0) return;
  // Narrower registers take the low bytes of `value`; on ARM the low bit
  // selects Thumb, as for a run.
  uc_reg_write(handle, reg, &value);
}

uc_err EngineWrap::RunGuest(const RunRequest& run) {
  if (stopRequested.load()) {
    // Stopped before the library was entered: the program counter is set as
    // the library would have set it, so that the script resumes from the
    // run's begin address rather than from wherever the previous run ended.
    PlaceAtBegin(run.begin);
    return UC_ERR_OK;
  }
  // SPARC's translator aborts the process on a start address that is 2 or
  // 3 past a word boundary; one past it, the guest takes an alignment trap.
  if (arch == UC_ARCH_SPARC && (run.begin & 3) != 0) return UC_ERR_EXCEPTION;
  using Clock = std::chrono::steady_clock;
  // Read only for runs with a time limit: shared between the parts of a
  // resumed run, and checked after interrupt callbacks.
  runHasDeadline = run.timeout != 0;
  const Clock::time_point started = runHasDeadline ? Clock::now() : Clock::time_point();
  if (runHasDeadline) {
    // Limits beyond a few decades are as good as none, and would overflow
    // the clock's arithmetic.
    constexpr uint64_t kLongestLimit = uint64_t{1} << 50;
    runDeadline = run.timeout < kLongestLimit ? started + std::chrono::microseconds(run.timeout)
                                              : Clock::time_point::max();
  }
  uint64_t begin = run.begin;
  uint64_t timeout = run.timeout;
  for (;;) {
    // Written and read on this thread only (by the control points).
    controlStopped.store(false, std::memory_order_relaxed);
    uc_err err = uc_emu_start(handle, begin, run.until, timeout, run.count);
    // Resumed only after a stop that a control point made for the breakpoint
    // hook: not after the run's own end (its until address, a halt, the time
    // limit), nor after a stop of the script's.
    if (err != UC_ERR_OK || !runResumable || !controlStopped.load() || stopRequested.load() ||
        runAbandoned.load() || syncRunError != nullptr) {
      return err;
    }

    // Was this stop only a request to install the breakpoint hook?
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!breakpointInstallRequested) return UC_ERR_OK;
      breakpointInstallRequested = false;
      if (InstallBreakpointHook() != UC_ERR_OK) return UC_ERR_OK;
    }
    // Cleared before the stop flag is looked at again: an emuStop landing in
    // between sets both, in the other order.
    controlPending.store(false);
    if (stopRequested.load()) return UC_ERR_OK;
    RemoveCachedBlocks();
    if (run.timeout != 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      const uint64_t spent = static_cast<uint64_t>(elapsed.count());
      if (spent >= run.timeout) return UC_ERR_OK;
      timeout = run.timeout - spent;
    }
    if (!ResumeAddress(begin)) return UC_ERR_OK;
  }
}

void EngineWrap::CheckRunDeadline() {
  if (runHasDeadline && std::chrono::steady_clock::now() >= runDeadline) {
    controlPending.store(true, std::memory_order_relaxed);
  }
}

void EngineWrap::InvalidateCode(uint64_t address, uint64_t length) {
  if (length == 0) return;
  const uint64_t end = address + length < address ? UINT64_MAX : address + length;
  uc_ctl(handle, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), address, end);
}

void EngineWrap::RemoveCachedBlocks() {
  uc_mem_region* regions = nullptr;
  uint32_t count = 0;
  if (uc_mem_regions(handle, &regions, &count) != UC_ERR_OK) return;
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t begin = regions[i].begin;
    const uint64_t end = regions[i].end == UINT64_MAX ? UINT64_MAX : regions[i].end + 1;
    uc_ctl(handle, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
  }
  uc_free(regions);
}

}  // namespace tindral
