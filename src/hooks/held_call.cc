#include "held_call.h"

#include <memory>
#include <new>
#include <chrono>
#include <thread>

#include "../emulation/run_completion.h"
#include "../engine/engine_wrap.h"
#include "hook_entry.h"
#include "javascript_call.h"

namespace tindral {

namespace {

// The library's uc_arm64_cp_reg as an object; `val` as a BigInt.
napi_value SystemRegisterOf(napi_env env, const uc_arm64_cp_reg& cp, bool& ok) {
  napi_value object = nullptr;
  ok = ok && napi_create_object(env, &object) == napi_ok;
  const struct {
    const char* name;
    napi_value value;
  } fields[] = {
      {"crn", NumberOf(env, cp.crn, ok)}, {"crm", NumberOf(env, cp.crm, ok)},
      {"op0", NumberOf(env, cp.op0, ok)}, {"op1", NumberOf(env, cp.op1, ok)},
      {"op2", NumberOf(env, cp.op2, ok)}, {"val", BigIntOf(env, cp.val, ok)},
  };
  napi_property_descriptor descriptors[6] = {};
  for (size_t i = 0; i < 6; i++) {
    descriptors[i].utf8name = fields[i].name;
    descriptors[i].value = fields[i].value;
    descriptors[i].attributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  }
  ok = ok && napi_define_properties(env, object, 6, descriptors) == napi_ok;
  return object;
}

// A Number or BigInt result as the 64 bits the guest gets; anything else is 0.
uint64_t ValueOf(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return 0;
  if (type == napi_bigint) {
    uint64_t bits = 0;
    bool lossless = false;
    napi_get_value_bigint_uint64(env, value, &bits, &lossless);
    return bits;
  }
  if (type == napi_number) {
    int64_t number = 0;
    napi_get_value_int64(env, value, &number);
    return static_cast<uint64_t>(number);
  }
  return 0;
}

// Calls `callback` with the arguments of `shape` and converts its result.
CallResult CallHeldCallback(napi_env env, napi_value callback, HeldShape shape, const HeldArgs& args,
                            HeldResult& result) {
  napi_value argv[5];
  size_t argc = 0;
  bool ok = true;
  const EventFields event{args.address, args.size, args.value, static_cast<double>(args.type), args.sequence,
                          args.sequenceFlags};
  switch (shape) {
    case HeldShape::Code:
      argc = EventArguments(env, EventKind::Code, event, argv, ok);
      break;
    case HeldShape::Block:
      argc = EventArguments(env, EventKind::Block, event, argv, ok);
      break;
    case HeldShape::Memory:
    case HeldShape::InvalidMemory:
      argc = EventArguments(env, EventKind::Memory, event, argv, ok);
      break;
    case HeldShape::Interrupt:
      argv[argc++] = NumberOf(env, static_cast<uint32_t>(args.type), ok);
      break;
    case HeldShape::PortIn:
      argv[argc++] = NumberOf(env, static_cast<uint32_t>(args.type), ok);
      argv[argc++] = NumberOf(env, args.size, ok);
      break;
    case HeldShape::PortOut:
      argv[argc++] = NumberOf(env, static_cast<uint32_t>(args.type), ok);
      argv[argc++] = NumberOf(env, args.size, ok);
      argv[argc++] = NumberOf(env, static_cast<uint32_t>(args.value), ok);
      break;
    case HeldShape::SystemRegister:
      argv[argc++] = NumberOf(env, args.type, ok);
      argv[argc++] = SystemRegisterOf(env, args.cp, ok);
      break;
    case HeldShape::DeviceRead:
      argv[argc++] = NumberOf(env, static_cast<double>(args.address), ok);
      argv[argc++] = NumberOf(env, args.size, ok);
      break;
    case HeldShape::DeviceWrite:
      argv[argc++] = NumberOf(env, static_cast<double>(args.address), ok);
      argv[argc++] = NumberOf(env, args.size, ok);
      argv[argc++] = NumberOf(env, static_cast<double>(args.value), ok);
      break;
    case HeldShape::Syscall:
    case HeldShape::Cpuid:
    case HeldShape::InvalidInstruction:
      break;
  }
  if (!ok) return FailedCall(env);
  napi_value receiver = nullptr;
  napi_value returned = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, callback, argc, argv, &returned) != napi_ok) {
    return FailedCall(env);
  }
  switch (shape) {
    case HeldShape::InvalidMemory:
    case HeldShape::Cpuid:
    case HeldShape::SystemRegister:
    case HeldShape::InvalidInstruction: {
      // ToBoolean runs no script code.
      napi_value flag = nullptr;
      result.truthy = napi_coerce_to_bool(env, returned, &flag) == napi_ok &&
                      napi_get_value_bool(env, flag, &result.truthy) == napi_ok && result.truthy;
      break;
    }
    case HeldShape::PortIn:
    case HeldShape::DeviceRead:
      result.value = ValueOf(env, returned);
      break;
    default:
      break;
  }
  return {CallOutcome::Returned, nullptr};
}

// A callback run right here: the emulator thread is the JavaScript thread.
HeldResult CallInline(uc_engine* uc, HookEntry* entry, const HeldArgs& args) {
  EngineWrap* engine = entry->engine;
  RunControl& control = engine->control;
  napi_env env = engine->env;
  HeldResult result;
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return result;
  napi_value callback = nullptr;
  // The guest's own event (a synchronous run), or a script's call into the
  // library that reached a device (memRead of its region, from anywhere).
  const bool guestEvent = control.Phase() == RunPhase::Executing;
  CallResult call{CallOutcome::CannotRun, nullptr};
  if (napi_get_reference_value(env, entry->callback.operator napi_ref(), &callback) == napi_ok &&
      callback != nullptr) {
    if (guestEvent) control.EnterCallback();
    call = CallHeldCallback(env, callback, entry->shape, args, result);
    if (guestEvent) control.LeaveCallback();
  } else {
    call = FailedCall(env);
  }
  if (guestEvent) {
    // The callback may have detached a Buffer mapped in place.
    engine->mappedBuffers.UnmapDetached(env, uc);
    if (call.outcome == CallOutcome::Threw) control.CallbackThrew(env, call.error);
  } else if (call.outcome == CallOutcome::Threw) {
    control.ScriptCallThrew(env, call.error);
  }
  if (call.outcome == CallOutcome::CannotRun) control.Abandon();
  napi_close_handle_scope(env, scope);
  return result;
}

}  // namespace

// A held call from a run thread: posted to the hook's thread-safe function,
// or handed over directly to a JavaScript thread that waits for it.
struct HeldCall : PostedItem {
  std::shared_ptr<HeldWait> wait;
  HookEntry* entry = nullptr;
};

namespace {

HeldResult CallThroughJavaScriptThread(uc_engine* uc, HookEntry* entry, const HeldArgs& args) {
  RunControl& control = entry->engine->control;
  auto wait = std::make_shared<HeldWait>();
  wait->args = args;
  auto* call = new (std::nothrow) HeldCall();
  if (call == nullptr) return HeldResult{};
  call->wait = wait;
  call->entry = entry;
  control.SetParked(wait);
  if (!control.OfferCall(call) && entry->threadSafeFunction.Post(call, napi_tsfn_blocking) != napi_ok) {
    delete call;
    control.SetParked(nullptr);
    return HeldResult{};
  }
  const bool abandoned = wait->Wait();
  control.SetParked(nullptr);
  if (abandoned) control.StopFromHook(uc);
  return wait->result;
}

}  // namespace

HeldResult HoldGuest(uc_engine* uc, HookEntry* entry, const HeldArgs& args) {
  EngineWrap* engine = entry->engine;
  RunControl& control = engine->control;
  // A callback threw, or the environment cannot run more: none is called.
  if (!entry->active || control.CallbacksStopped()) return HeldResult{};
  const bool here = control.Synchronous() || std::this_thread::get_id() == engine->jsThread;
  const HeldResult result = here ? CallInline(uc, entry, args) : CallThroughJavaScriptThread(uc, entry, args);
  // emuStop, a breakpoint to install or an exception, from the callback or
  // meanwhile: the run stops where the library stops for a hook's stop.
  if (control.Phase() != RunPhase::Idle && control.StopRequested()) control.StopFromHook(uc);
  return result;
}

namespace {

// How long the JavaScript thread stays for the next held call of the same
// run once it has run one.
constexpr std::chrono::microseconds kLinger{200};

// Runs one held call on the JavaScript thread and lets the guest go. False
// when the environment can no longer run JavaScript.
bool RunHeldCall(napi_env env, HeldCall* posted) {
  std::unique_ptr<HeldCall> call(posted);
  HeldWait& wait = *call->wait;
  HookEntry* entry = call->entry;
  // The guest was already let go (its run was abandoned): call nothing.
  if (wait.Released()) return true;
  RunControl& control = entry->engine->control;
  // One scope per call: a JavaScript thread that stays for the next calls
  // would otherwise pile up the handles of all of them.
  napi_handle_scope scope = nullptr;
  napi_value callback = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) {
    wait.Release(true);
    return false;
  }
  if (napi_get_reference_value(env, entry->callback.operator napi_ref(), &callback) != napi_ok || callback == nullptr) {
    napi_close_handle_scope(env, scope);
    wait.Release(true);
    return false;
  }
  // The emulator thread is parked in its trampoline until released below, so
  // the callback may use the engine.
  control.EnterCallback();
  HeldResult result;
  const CallResult outcome = CallHeldCallback(env, callback, entry->shape, wait.args, result);
  wait.result = result;
  // Unless the callback's run was abandoned meanwhile, which let the guest
  // go already: the run may be over by now.
  if (!wait.Released()) control.LeaveCallback();
  const bool abandoned = outcome.outcome == CallOutcome::CannotRun;
  if (abandoned) control.RequestStop(RunControl::kAbandon);
  const bool uncaught = outcome.outcome == CallOutcome::Threw && !entry->throwStopsRun;
  if (outcome.outcome == CallOutcome::Threw && entry->throwStopsRun) control.CallbackThrew(env, outcome.error);
  wait.Release(abandoned);
  // Interrupt callbacks not asked to hold keep the rule of event callbacks:
  // their exception is an uncaught exception, and the run goes on.
  if (uncaught) napi_fatal_exception(env, outcome.error);
  napi_close_handle_scope(env, scope);
  return !abandoned;
}

// Stays for the next held call of the run (a guest that makes system calls
// makes them in bursts), as long as the run's guest executes and one comes
// within kLinger of the last.
void Linger(napi_env env, RunControl& control) {
  for (;;) {
    control.OpenOffers();
    auto until = std::chrono::steady_clock::now() + kLinger;
    for (uint32_t i = 0;; i++) {
      if (void* call = control.TakeOffer()) {
        if (!RunHeldCall(env, static_cast<HeldCall*>(call))) {
          control.CloseOffers();
          return;
        }
        until = std::chrono::steady_clock::now() + kLinger;
        continue;
      }
      if ((i & 63) == 0 && (!control.Executing() || std::chrono::steady_clock::now() >= until)) break;
      Relax();
    }
    void* late = control.CloseOffers();
    if (late == nullptr || !RunHeldCall(env, static_cast<HeldCall*>(late))) return;
  }
}

}  // namespace

void DeliverHeld(napi_env env, napi_value /*callback*/, void* /*context*/, void* data) {
  if (IsRunCompletion(data)) return ArriveAtCompletion(env, data);
  auto* call = static_cast<HeldCall*>(data);
  // Discarded without running: release the guest for good.
  if (env == nullptr) {
    call->wait->Release(true);
    delete call;
    return;
  }
  RunControl& control = call->entry->engine->control;
  if (RunHeldCall(env, call)) Linger(env, control);
}

void DiscardOfferedCall(RunControl& control) {
  if (void* call = control.CloseOffers()) {
    auto* held = static_cast<HeldCall*>(call);
    held->wait->Release(true);
    delete held;
  }
}

}  // namespace tindral
