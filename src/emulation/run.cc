// What every run does around the library's uc_emu_start, for synchronous and
// asynchronous runs alike: bring the translation cache and the run's control
// hooks up to date before the run, go on after a stop that only served to
// install the breakpoint hook, and tell why the run ended.
#include <algorithm>
#include <vector>

#include "../engine/engine_wrap.h"
#include "../engine/testing.h"
#include "../hooks/coverage_map.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"
#include "run_plan.h"

namespace tindral {

bool EngineWrap::HasHookKind(HookKind kind) const {
  for (const auto& entry : hooks) {
    if (entry.second->kind == kind) return true;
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

// Where the guest is: the linear address of the next instruction, with
// ARM's Thumb bit set in Thumb state (as a run's begin address takes it).
bool ReadProgramCounter(uc_engine* handle, int32_t arch, int32_t mode, uint64_t& address) {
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
  const int reg = ProgramCounter(arch, mode);
  // Registers narrower than 64 bits fill only the low bytes of `pc`.
  uint64_t pc = 0;
  if (reg < 0 || uc_reg_read(handle, reg, &pc) != UC_ERR_OK) return false;
  if (arch == UC_ARCH_ARM) {
    uint64_t cpsr = 0;
    if (uc_reg_read(handle, UC_ARM_REG_CPSR, &cpsr) != UC_ERR_OK) return false;
    const bool thumb = (mode & UC_MODE_MCLASS) != 0 || (cpsr & 0x20) != 0;
    pc = (pc & 0xFFFFFFFFu) | (thumb ? 1 : 0);
  }
  address = pc;
  return true;
}

// The control point of runs without per-instruction hooks: a block hook
// that carries out stops asked for from outside the guest. The library's
// own cross-thread stop can leave the program counter at an earlier block
// than the one about to run; a stop made from a hook cannot.
void onRunControl(uc_engine* uc, uint64_t /*address*/, uint32_t /*size*/, void* userData) {
  static_cast<EngineWrap*>(userData)->control.Poll(uc);
}

}  // namespace

bool EngineWrap::ResumeAddress(uint64_t& address) const {
  if (!CanResume(arch)) return false;
  return ReadProgramCounter(handle, arch, mode, address);
}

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

void EngineWrap::PrepareRun(const RunRequest& run, bool asynchronous, bool pollEnvironment) {
  // No emulator thread runs yet: an asynchronous run's thread is started
  // after this, a synchronous run is this thread.
  autoMapCount.store(0, std::memory_order_relaxed);

  RunShape shape{};
  shape.asynchronous = asynchronous;
  shape.counted = run.count != 0;
  shape.resumableArch = CanResume(arch);
  shape.pollEnvironment = pollEnvironment;
  shape.perInstructionHooks = !sabHooks.empty();
  for (const auto& entry : hooks) {
    if (entry.second->kind == HookKind::Code) {
      shape.perInstructionHooks = true;
      shape.wholeSpaceCodeHook = shape.wholeSpaceCodeHook || entry.second->wholeSpace;
    }
    shape.inlineCallbacks = shape.inlineCallbacks || entry.second->held;
  }
  for (const auto& trace : sabHooks) shape.wholeSpaceTraceRing = shape.wholeSpaceTraceRing || trace.second->wholeSpace;
  for (auto& coverage : coverageHooks) {
    shape.wholeSpaceCoverage = shape.wholeSpaceCoverage || coverage.second->wholeSpace;
    // Every run's edges start from no previous block.
    coverage.second->previous = 0;
  }
  shape.inlineCallbacks = shape.inlineCallbacks || devices.Any();
  // Code hooks and trace rings take sequence numbers, and memory events then
  // carry the last one.
  runSequenced = shape.perInstructionHooks;
  runSequenceStart = traceSequence.load(std::memory_order_relaxed);

  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& trace : sabHooks) ReadConsumerTail(*trace.second);
    breakpointInstallRequested = false;
    shape.breakpoints = !breakpoints.empty();
    const RunPlan plan = PlanRun(shape);
    // One whole-space map is enough as the control point.
    bool coveragePoint = plan.controlPoint == ControlPoint::CoverageMap;
    for (auto& coverage : coverageHooks) {
      coverage.second->controlPoint = coveragePoint && coverage.second->wholeSpace;
      coveragePoint = coveragePoint && !coverage.second->controlPoint;
    }
    if (plan.breakpointHook && !breakpointHookInstalled) {
      if (InstallBreakpointHook() == UC_ERR_OK) translationStale = true;
    } else if (!plan.breakpointHook && breakpointHookInstalled) {
      RemoveBreakpointHook();
      translationStale = true;
    }
    // Should the breakpoint hook not go in, the block hook stands in for it
    // as the control point.
    const bool controlPointMissing = plan.breakpointHook && !breakpointHookInstalled &&
                                     (asynchronous || pollEnvironment);
    SetControlHook(plan.runBlockHook || controlPointMissing);
    runResumable = plan.resumable;
  }

  // The library inserts its instruction-counting hook without retranslating,
  // and blocks cached before a hook was added never call it: both need the
  // cached blocks gone.
  const bool counted = run.count != 0;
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

bool EngineWrap::ServeInstallStop() {
  TestingPause("run.beforeServingInstall");
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (breakpointInstallRequested) {
      breakpointInstallRequested = false;
      if (InstallBreakpointHook() != UC_ERR_OK) return false;
    }
  }
  // Blocks translated before the hook went in would not call it.
  RemoveCachedBlocks();
  return true;
}

bool EngineWrap::AtExit(uint64_t address) const {
  size_t count = 0;
  if (uc_ctl(handle, UC_CTL_READ(UC_CTL_UC_EXITS_CNT, 1), &count) != UC_ERR_OK || count == 0) return false;
  std::vector<uint64_t> exits(count);
  if (uc_ctl(handle, UC_CTL_READ(UC_CTL_UC_EXITS, 2), exits.data(), count) != UC_ERR_OK) return false;
  return std::find(exits.begin(), exits.end(), address) != exits.end();
}

void EngineWrap::RecordNaturalEnd(const RunRequest& run) {
  uint64_t pc = 0;
  const bool known = ReadProgramCounter(handle, arch, mode, pc);
  // The Thumb bit is not part of the address the library compares.
  const uint64_t thumbMask = arch == UC_ARCH_ARM ? ~uint64_t{1} : ~uint64_t{0};
  StopKind kind = StopKind::Halt;
  if (known && (exitsEnabled ? AtExit(pc & thumbMask) : (pc & thumbMask) == (run.until & thumbMask))) {
    kind = StopKind::Until;
  } else if (run.count != 0) {
    kind = StopKind::Count;
  }
  control.EndedNaturally(kind, pc);
}

uc_err EngineWrap::RunGuest(const RunRequest& run) {
  if (control.EndRequested()) {
    // Stopped before the library was entered: the program counter is set as
    // the library would have set it, so that the script resumes from the
    // run's begin address rather than from wherever the previous run ended.
    PlaceAtBegin(run.begin);
    control.EndedBeforeStart(UC_ERR_OK);
    return UC_ERR_OK;
  }
  // SPARC's translator aborts the process on a start address that is 2 or
  // 3 past a word boundary; one past it, the guest takes an alignment trap.
  if (arch == UC_ARCH_SPARC && (run.begin & 3) != 0) {
    control.EndedBeforeStart(UC_ERR_EXCEPTION);
    return UC_ERR_EXCEPTION;
  }
  // A breakpoint added before this thread took the run goes in now.
  if (control.InstallRequested()) {
    if (!ServeInstallStop()) {
      control.EndedWithFault(UC_ERR_HOOK);
      return UC_ERR_HOOK;
    }
    control.Resumed();
  }
  // The watchdog keeps the time limit across the stops and resumes of the
  // run; only if it cannot is the library given the limit.
  const uint64_t libraryTimeout = control.ArmTimeLimit(run.timeout) ? 0 : run.timeout;
  uint64_t begin = run.begin;
  uc_err err = UC_ERR_OK;
  for (;;) {
    control.EnterLibrary();
    err = uc_emu_start(handle, begin, run.until, libraryTimeout, run.count);
    control.LeaveLibrary();
    const RunControl::SegmentEnd end = control.AfterSegment(err);
    if (end == RunControl::SegmentEnd::Resume) {
      if (!ServeInstallStop()) {
        err = UC_ERR_HOOK;
        control.EndedWithFault(err);
      } else if (!runResumable || !ResumeAddress(begin)) {
        err = UC_ERR_ARG;
        control.EndedWithFault(err);
      } else {
        control.Resumed();
        continue;
      }
    } else if (end == RunControl::SegmentEnd::Natural) {
      size_t timedOut = 0;
      if (libraryTimeout != 0 && uc_query(handle, UC_QUERY_TIMEOUT, &timedOut) == UC_ERR_OK && timedOut != 0) {
        control.RequestStop(RunControl::kTimeLimit);
        control.AfterSegment(err);
      } else {
        RecordNaturalEnd(run);
      }
    }
    break;
  }
  control.DisarmTimeLimit();
  return err;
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
