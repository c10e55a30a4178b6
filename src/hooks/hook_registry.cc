// hookAdd and hookDel, and the teardown of every hook with the engine.
#include <memory>

#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "coverage_map.h"
#include "delivery.h"
#include "held_call.h"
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
  // The trampoline of deferred delivery (null where the kind always holds),
  // and the one of held delivery.
  void* deferred;
  void* held;
  HeldShape shape;
  bool instruction;  // uc_hook_add takes the instruction identifier
};

constexpr int32_t kInvalidInstruction = UC_HOOK_INSN_INVALID;

template <typename F>
void* Trampoline(F function) {
  return reinterpret_cast<void*>(function);
}

// Instructions whose hooks the module serves, with the callback form the
// library gives each; false for the others.
bool ClassifyInstruction(int32_t instruction, int32_t arch, HookClass& result) {
  HeldShape shape;
  void* trampoline = nullptr;
  if (arch == UC_ARCH_X86) {
    switch (instruction) {
      case UC_X86_INS_SYSCALL:
      case UC_X86_INS_SYSENTER: shape = HeldShape::Syscall; trampoline = Trampoline(&onSyscallHook); break;
      case UC_X86_INS_IN: shape = HeldShape::PortIn; trampoline = Trampoline(&onPortInHook); break;
      case UC_X86_INS_OUT: shape = HeldShape::PortOut; trampoline = Trampoline(&onPortOutHook); break;
      case UC_X86_INS_CPUID: shape = HeldShape::Cpuid; trampoline = Trampoline(&onCpuidHook); break;
      default: return false;
    }
  } else if (arch == UC_ARCH_ARM64) {
    switch (instruction) {
      case UC_ARM64_INS_MRS:
      case UC_ARM64_INS_MSR:
      case UC_ARM64_INS_SYS:
      case UC_ARM64_INS_SYSL: shape = HeldShape::SystemRegister; trampoline = Trampoline(&onSystemRegisterHook); break;
      default: return false;
    }
  } else {
    return false;
  }
  result = {HookKind::Instruction, nullptr, trampoline, shape, true};
  return true;
}

bool Classify(int32_t type, int32_t instruction, int32_t arch, HookClass& result) {
  switch (type) {
    case UC_HOOK_CODE:
    case UC_HOOK_CODE | UC_HOOK_BLOCK:
      result = {HookKind::Code, Trampoline(&onCodeHook), Trampoline(&onCodeHookHeld), HeldShape::Code, false};
      return true;
    case UC_HOOK_BLOCK:
      result = {HookKind::Block, Trampoline(&onBlockHook), Trampoline(&onBlockHookHeld), HeldShape::Block, false};
      return true;
    case UC_HOOK_INTR:
      result = {HookKind::Interrupt, nullptr, Trampoline(&onInterruptHook), HeldShape::Interrupt, false};
      return true;
    case UC_HOOK_INSN:
      return ClassifyInstruction(instruction, arch, result);
    case kInvalidInstruction:
      result = {HookKind::Instruction, nullptr, Trampoline(&onInvalidInstructionHook), HeldShape::InvalidInstruction,
                false};
      return true;
    default:
      break;
  }
  if (type != 0 && (type & ~kInvalidMemoryBits) == 0) {
    result = {HookKind::InvalidMemory, Trampoline(&onInvalidMemoryHook), Trampoline(&onInvalidMemoryHookHeld),
              HeldShape::InvalidMemory, false};
    return true;
  }
  if (type != 0 && (type & ~kValidMemoryBits) == 0) {
    result = {HookKind::Memory, Trampoline(&onMemoryHook), Trampoline(&onMemoryHookHeld), HeldShape::Memory, false};
    return true;
  }
  return false;
}

// Where a hook applies and how its callback is delivered: the positional
// arguments (begin, end, instruction), or an options object in their place.
struct HookOptions {
  uint64_t begin = 1;  // with end 0: every address
  uint64_t end = 0;
  int32_t instruction = 0;
  bool hold = false;
  bool holdGiven = false;  // `hold` was given and not undefined
};

HookOptions ReadHookOptions(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  HookOptions options;
  if (info.Length() > 2 && TypeOf(env, info[2]) == napi_object) {
    napi_value object = info[2];
    auto property = [env, object](const char* name) {
      napi_value value = nullptr;
      Check(env, napi_get_named_property(env, object, name, &value));
      return value;
    };
    options.begin = ToOptional64(env, property("begin"), options.begin);
    options.end = ToOptional64(env, property("end"), options.end);
    napi_value instruction = property("instruction");
    if (TypeOf(env, instruction) != napi_undefined) options.instruction = ToInt32(env, instruction);
    napi_value hold = property("hold");
    if (TypeOf(env, hold) != napi_undefined) {
      napi_value flag = nullptr;
      Check(env, napi_coerce_to_bool(env, hold, &flag));
      Check(env, napi_get_value_bool(env, flag, &options.hold));
      options.holdGiven = true;
    }
    return options;
  }
  options.begin = ToOptional64(info, 2, options.begin);
  options.end = ToOptional64(info, 3, options.end);
  if (info.Length() > 4 && TypeOf(env, info[4]) != napi_undefined) options.instruction = ToInt32(env, info[4]);
  return options;
}

}  // namespace

void DeactivateHook(HookEntry& entry) {
  if (!entry.active) return;
  entry.active = false;
  entry.threadSafeFunction.Abort();
  entry.resume.Abort();
  // Queued events are dropped, also by a drain under way.
  if (entry.events != nullptr) entry.events->deleted = true;
  if (entry.stage != nullptr) entry.stage->deleted = 1;
}

namespace {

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
  RequireArguments(info, 2, "Expected at least 2 arguments: type, callback");
  const int32_t type = ToInt32(env, info[0]);
  if (TypeOf(env, info[1]) != napi_function) ThrowTypeError(env, "callback must be a function");
  const HookOptions options = ReadHookOptions(info);
  // An options object's getters may have run script code.
  Require(env, guards::kHookAdd);

  HookClass hookClass{};
  if (!Classify(type, options.instruction, arch, hookClass)) {
    ThrowEngineError(env, "Failed to add hook", UC_ERR_HOOK);
  }
  if (hookClass.deferred == nullptr && options.holdGiven && !options.hold) {
    ThrowTypeError(env, "interrupt and instruction hooks always hold the guest: hold cannot be false");
  }
  const bool held = hookClass.deferred == nullptr || options.hold;

  auto entry = std::make_unique<HookEntry>();
  entry->type = type;
  entry->engine = this;
  entry->kind = hookClass.kind;
  entry->wholeSpace = CoversWholeSpace(options.begin, options.end);
  entry->held = held;
  entry->shape = hookClass.shape;
  // Interrupt callbacks not asked to hold keep their exceptions uncaught in
  // asynchronous runs, as they always did.
  entry->throwStopsRun = hookClass.kind != HookKind::Interrupt || options.hold;
  if (held) {
    entry->threadSafeFunction.Create(env, info[1], "UnicornHook", entry.get(), &DeliverHeld);
    entry->callback = Napi::Persistent(info[1].As<Napi::Function>());
  } else {
    entry->events = std::make_shared<EventQueue>();
    napi_value pump = CreateEventPump(env, hookClass.kind, info[1], entry->stage);
    entry->threadSafeFunction.Create(env, pump != nullptr ? pump : static_cast<napi_value>(info[1]),
                                     "UnicornHook", entry.get(), &DeliverEvents);
    entry->resume.Create(env, nullptr, "UnicornHookResume", entry.get(), &DeliverResume);
    entry->resume.Unref(env);
  }

  void* trampoline = held ? hookClass.held : hookClass.deferred;
  // The write hook of snapshots must stay ahead of the script's.
  if ((type & UC_HOOK_MEM_WRITE) != 0) changeTracker.EnsureHook(handle, arch);
  uc_hook added = 0;
  uc_err err = hookClass.instruction
                   ? uc_hook_add(handle, &added, type, trampoline, entry.get(), options.begin, options.end,
                                 options.instruction)
                   : uc_hook_add(handle, &added, type, trampoline, entry.get(), options.begin, options.end);
  if (err != UC_ERR_OK) {
    DeactivateHook(*entry);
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
  RequireArguments(info, 1, "Expected 1 argument: hookHandle");
  const uc_hook target = static_cast<uc_hook>(ToLenient64(env, info[0]));
  // Only hooks the script added reach the library. The engine's own hooks
  // (breakpoint, control point, the library's instruction counter) are not
  // the script's to delete, and a stale handle may by now be the address of
  // one of them: the library frees a deleted hook after its next run, and
  // may hand the same address out again.
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (hooks.count(target) == 0 && sabHooks.count(target) == 0 && coverageHooks.count(target) == 0) {
      return info.Env().Undefined();
    }
  }

  uc_err err = uc_hook_del(handle, target);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to delete hook", err);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = hooks.find(target); found != hooks.end()) {
      DeactivateHook(*found->second);
      Strip(*found->second);
      retiredHooks.push_back(std::move(found->second));
      hooks.erase(found);
    } else if (auto sab = sabHooks.find(target); sab != sabHooks.end()) {
      DeactivateTrace(*sab->second);
      StripTrace(*sab->second);
      retiredTraces.push_back(std::move(sab->second));
      sabHooks.erase(sab);
    } else if (auto coverage = coverageHooks.find(target); coverage != coverageHooks.end()) {
      RetireCoverage(*coverage->second);
      retiredCoverage.push_back(std::move(coverage->second));
      coverageHooks.erase(coverage);
    }
  }
  translationStale = true;
  return info.Env().Undefined();
}

void EngineWrap::ReleaseRetiredHooks() {
  std::lock_guard<std::mutex> lock(mutex);
  retiredHooks.clear();
  retiredTraces.clear();
  devices.Clear();
  retiredCoverage.clear();
}

void EngineWrap::ReleaseAllHooks() {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& [key, entry] : hooks) {
    DeactivateHook(*entry);
    uc_hook_del(handle, key);
  }
  hooks.clear();
  for (auto& [key, trace] : sabHooks) {
    DeactivateTrace(*trace);
    uc_hook_del(handle, key);
  }
  sabHooks.clear();
  for (auto& [key, coverage] : coverageHooks) {
    RetireCoverage(*coverage);
    uc_hook_del(handle, key);
  }
  coverageHooks.clear();
  devices.DeactivateAll();
}

}  // namespace tindral
