// Native breakpoints: a set of addresses and one code hook that stops the
// run when the guest is about to execute one of them.
//
// The hook is never added or removed from the JavaScript thread while a run
// is in progress (that would race the library's hook lists, and blocks
// already translated would not call it anyway). A breakpoint added during a
// run whose hook is missing asks for a kInstallBreakpoint stop; the run loop
// installs the hook at that stop and resumes the guest (run_control.h).
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../engine/testing.h"

namespace tindral {

namespace {

// Everything but the common case of the breakpoint hook.
__attribute__((noinline)) void onBreakpointCodeSlow(uc_engine* uc, uint64_t address, void* userData) {
  auto* engine = static_cast<EngineWrap*>(userData);
  if (engine->breakpointVersion.load(std::memory_order_acquire) != engine->breakpointSeen) {
    engine->RefreshBreakpoints();
  }
  if (engine->breakpointTable.Contains(address)) engine->control.StopAtBreakpoint(uc, address);
}

}  // namespace

// Before every instruction. It is also the run's control point when the run
// has one per instruction. The common case (no stop asked for, the set
// unchanged, at most one breakpoint) makes no call and needs no stack frame.
void onBreakpointCode(uc_engine* uc, uint64_t address, uint32_t /*size*/, void* userData) {
  auto* engine = static_cast<EngineWrap*>(userData);
  if (engine->control.Poll(uc)) return;
  if (engine->breakpointVersion.load(std::memory_order_acquire) != engine->breakpointSeen ||
      engine->breakpointTable.Many()) {
    onBreakpointCodeSlow(uc, address, userData);
    return;
  }
  if (engine->breakpointTable.IsOnly(address)) engine->control.StopAtBreakpoint(uc, address);
}

// Runs before every instruction, so it takes no lock: the emulator thread
// looks addresses up in its own copy of the set and copies it again (under
// the lock) only when the version moved. A change is published by bumping
// the version with the lock held, after the set changed; the copy is taken
// with the lock held too, so it is the whole set as of that version or a
// later one, never a half-made change. The acquire load pairs with the
// release of the bump: the first instruction after a change became visible
// looks it up, as it did when the set was read under the lock.
void EngineWrap::RefreshBreakpoints() {
  std::lock_guard<std::mutex> lock(mutex);
  breakpointTable.Assign(breakpoints);
  breakpointSeen = breakpointVersion.load(std::memory_order_relaxed);
}

void BreakpointTable::Assign(const std::unordered_set<uint64_t>& addresses) {
  count_ = static_cast<uint32_t>(addresses.size());
  first_ = count_ != 0 ? *addresses.begin() : 0;
  hasEmptyKey_ = false;
  slots_.clear();
  if (count_ <= kLinear) {
    uint32_t i = 0;
    for (const uint64_t address : addresses) few_[i++] = address;
    return;
  }
  // At most half full, so that a miss ends after a probe or two.
  uint32_t bits = 4;
  while ((uint64_t{1} << bits) < uint64_t{count_} * 2) bits++;
  slots_.assign(size_t{1} << bits, kEmpty);
  mask_ = (uint64_t{1} << bits) - 1;
  shift_ = 64 - bits;
  for (const uint64_t address : addresses) {
    if (address == kEmpty) {
      hasEmptyKey_ = true;
      continue;
    }
    uint64_t i = Slot(address);
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = address;
  }
}

bool BreakpointTable::ContainsOther(uint64_t address) const {
  if (count_ <= kLinear) {
    for (uint32_t i = 0; i < count_; i++) {
      if (few_[i] == address) return true;
    }
    return false;
  }
  if (address == kEmpty) return hasEmptyKey_;
  for (uint64_t i = Slot(address);; i = (i + 1) & mask_) {
    if (slots_[i] == address) return true;
    if (slots_[i] == kEmpty) return false;
  }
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
  RequireArguments(info, 1, "Expected 1 argument: address");
  const uint64_t address = ToAddress(env, info[0], "address");

  bool stopForInstall = false;
  uc_err err = UC_ERR_OK;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (breakpoints.insert(address).second) breakpointVersion.fetch_add(1, std::memory_order_release);
    if (!breakpointHookInstalled) {
      if (control.Idle()) {
        err = InstallBreakpointHook();
        if (err == UC_ERR_OK) translationStale = true;
      } else {
        breakpointInstallRequested = true;
        stopForInstall = true;
      }
    }
  }
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to enable native breakpoint hook", err);
  if (stopForInstall) {
    // Outside the lock: the emulator thread may serve the request before
    // the stop arrives, and a request that finds its work done only costs a
    // stop and a resume (RunControl::AfterSegment).
    TestingPause("breakpointAdd.beforeInstallStop");
    control.RequestStop(RunControl::kInstallBreakpoint);
  }
  return info.Env().Undefined();
}

Napi::Value EngineWrap::BreakpointDel(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireArguments(info, 1, "Expected 1 argument: address");
  const uint64_t address = ToAddress(env, info[0], "address");

  std::lock_guard<std::mutex> lock(mutex);
  if (breakpoints.erase(address) != 0) breakpointVersion.fetch_add(1, std::memory_order_release);
  // During a run the hook stays (and finds the set empty); the next run
  // start removes it when it is no longer needed.
  if (breakpoints.empty() && control.Idle()) {
    breakpointInstallRequested = false;
    if (breakpointHookInstalled) {
      RemoveBreakpointHook();
      translationStale = true;
    }
  }
  return info.Env().Undefined();
}

}  // namespace tindral
