// hookAdd and hookDel, and the teardown of every hook with the engine.
#include <memory>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "event_pump.h"
#include "hook_entry.h"
#include "trace_ring.h"
#include "trampolines.h"

namespace tindral {

namespace {

// Hook types served by each trampoline; anything else is refused.
constexpr int32_t kInvalidMemoryBits = UC_HOOK_MEM_INVALID;  // 0x3F0
constexpr int32_t kValidMemoryBits = UC_HOOK_MEM_VALID | UC_HOOK_MEM_READ_AFTER;  // 0x3C00

struct HookClass {
  HookKind kind;
  void* trampoline;
  napi_threadsafe_function_call_js deliver;
};

bool Classify(int32_t type, int32_t instruction, int32_t arch, HookClass& result) {
  switch (type) {
    case UC_HOOK_CODE:
    case UC_HOOK_CODE | UC_HOOK_BLOCK:
      result = {HookKind::Code, reinterpret_cast<void*>(&onCodeHook), &DeliverEvents};
      return true;
    case UC_HOOK_BLOCK:
      result = {HookKind::Block, reinterpret_cast<void*>(&onBlockHook), &DeliverEvents};
      return true;
    case UC_HOOK_INTR:
      result = {HookKind::Interrupt, reinterpret_cast<void*>(&onInterruptHook), &DeliverInterrupt};
      return true;
    case UC_HOOK_INSN:
      // Only instructions whose callback takes nothing but the engine.
      if (arch != UC_ARCH_X86 ||
          (instruction != UC_X86_INS_SYSCALL && instruction != UC_X86_INS_SYSENTER)) {
        return false;
      }
      result = {HookKind::Instruction, reinterpret_cast<void*>(&onInstructionHook), &DeliverEvents};
      return true;
    default:
      break;
  }
  if (type != 0 && (type & ~kInvalidMemoryBits) == 0) {
    result = {HookKind::InvalidMemory, reinterpret_cast<void*>(&onInvalidMemoryHook), &DeliverEvents};
    return true;
  }
  if (type != 0 && (type & ~kValidMemoryBits) == 0) {
    result = {HookKind::Memory, reinterpret_cast<void*>(&onMemoryHook), &DeliverEvents};
    return true;
  }
  return false;
}

void Deactivate(HookEntry& entry) {
  if (!entry.active) return;
  entry.active = false;
  entry.threadSafeFunction.Abort();
  entry.resume.Abort();
  // Queued events are dropped, also by a drain under way.
  if (entry.events != nullptr) entry.events->deleted = true;
  if (entry.stage != nullptr) entry.stage->deleted = 1;
}

// What a deleted hook's trampoline may still read is the record itself, its
// engine and its `active` flag; everything else goes now. A drain under way
// holds the queue and stage itself.
void Strip(HookEntry& entry) {
  entry.events.reset();
  entry.stage.reset();
  entry.callback.Reset();
}

void StripTrace(SabHook& trace) {
  trace.watchAddresses.clear();
  trace.buffer.Reset();
  trace.ringView.Reset();
}

}  // namespace

Napi::Value EngineWrap::HookAdd(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireNotRunning(env, "Cannot add hooks while emulation is running");
  RequireArguments(info, 2, "Expected at least 2 arguments: type, callback");
  const int32_t type = ToInt32(env, info[0]);
  if (TypeOf(env, info[1]) != napi_function) ThrowTypeError(env, "callback must be a function");
  const uint64_t begin = ToOptional64(info, 2, 1);
  const uint64_t end = ToOptional64(info, 3, 0);
  int32_t instruction = 0;
  if (info.Length() > 4 && TypeOf(env, info[4]) != napi_undefined) instruction = ToInt32(env, info[4]);

  HookClass hookClass{};
  if (!Classify(type, instruction, arch, hookClass)) {
    ThrowEngineError(env, "Failed to add hook", UC_ERR_HOOK);
  }

  auto entry = std::make_unique<HookEntry>();
  entry->type = type;
  entry->engine = this;
  entry->kind = hookClass.kind;
  if (hookClass.kind == HookKind::Interrupt) {
    entry->threadSafeFunction.Create(env, info[1], "UnicornHook", this, hookClass.deliver);
    entry->callback = Napi::Persistent(info[1].As<Napi::Function>());
  } else {
    entry->events = std::make_shared<EventQueue>();
    napi_value pump = CreateEventPump(env, hookClass.kind, info[1], entry->stage);
    entry->threadSafeFunction.Create(env, pump != nullptr ? pump : static_cast<napi_value>(info[1]),
                                     "UnicornHook", entry.get(), hookClass.deliver);
    entry->resume.Create(env, nullptr, "UnicornHookResume", entry.get(), &DeliverResume);
    entry->resume.Unref(env);
  }

  // The write hook of snapshots must stay ahead of the script's.
  if ((type & UC_HOOK_MEM_WRITE) != 0) changeTracker.EnsureHook(handle, arch);
  uc_hook added = 0;
  uc_err err = hookClass.kind == HookKind::Instruction
                   ? uc_hook_add(handle, &added, type, hookClass.trampoline, entry.get(), begin,
                                 end, instruction)
                   : uc_hook_add(handle, &added, type, hookClass.trampoline, entry.get(), begin, end);
  if (err != UC_ERR_OK) {
    Deactivate(*entry);
    ThrowEngineError(env, "Failed to add hook", err);
  }
  entry->hookHandle = added;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hooks.insert_or_assign(added, std::move(entry));
  }
  translationStale = true;
  return Napi::Number::New(env, static_cast<double>(added));
}

Napi::Value EngineWrap::HookDel(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  RequireOpen(env);
  RequireNotRunning(env, "Cannot delete hooks while emulation is running");
  RequireArguments(info, 1, "Expected 1 argument: hookHandle");
  const uc_hook target = static_cast<uc_hook>(ToLenient64(env, info[0]));
  // Only hooks the script added reach the library. The engine's own hooks
  // (breakpoint, control point, the library's instruction counter) are not
  // the script's to delete, and a stale handle may by now be the address of
  // one of them: the library frees a deleted hook after its next run, and
  // may hand the same address out again.
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (hooks.count(target) == 0 && sabHooks.count(target) == 0) return info.Env().Undefined();
  }

  uc_err err = uc_hook_del(handle, target);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to delete hook", err);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = hooks.find(target); found != hooks.end()) {
      Deactivate(*found->second);
      Strip(*found->second);
      retiredHooks.push_back(std::move(found->second));
      hooks.erase(found);
    } else if (auto sab = sabHooks.find(target); sab != sabHooks.end()) {
      DeactivateTrace(*sab->second);
      StripTrace(*sab->second);
      retiredTraces.push_back(std::move(sab->second));
      sabHooks.erase(sab);
    }
  }
  translationStale = true;
  return info.Env().Undefined();
}

void EngineWrap::ReleaseRetiredHooks() {
  std::lock_guard<std::mutex> lock(mutex);
  retiredHooks.clear();
  retiredTraces.clear();
}

void EngineWrap::ReleaseAllHooks() {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [key, entry] : hooks) {
    Deactivate(*entry);
    uc_hook_del(handle, key);
  }
  hooks.clear();
  for (auto& [key, trace] : sabHooks) {
    DeactivateTrace(*trace);
    uc_hook_del(handle, key);
  }
  sabHooks.clear();
}

}  // namespace tindral
