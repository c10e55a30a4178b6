#include "trampolines.h"

#include <memory>
#include <new>

#include "../engine/engine_wrap.h"
#include "auto_map.h"
#include "held_wait.h"
#include "hook_entry.h"
#include "javascript_call.h"

namespace tindral {

namespace {

// Events of an abandoned run are not wanted.
bool Accepts(const HookEntry* entry) {
  return entry != nullptr && entry->active && !entry->engine->control.Abandoned();
}

// Once per chunk of records: an asynchronous run's guest waits while the
// hook's backlog is too long (giving up when the run is to end, so that a
// stop never waits for the whole backlog), a synchronous run ends.
__attribute__((noinline)) void CheckBacklog(uc_engine* uc, RunControl& control, EventQueue& queue) {
  const uint64_t backlog = queue.Backlog();
  if (control.Synchronous()) {
    if (backlog > kSyncBacklog) control.EndForBacklog(uc);
    return;
  }
  if (backlog > kAsyncBacklog) {
    queue.WaitForRoom(kAsyncBacklog / 2, [&control] { return control.EndRequested(); });
  }
}

// Queues the event; the first one after the queue went idle wakes the
// JavaScript thread, later ones join the drain that wake-up brings.
void Enqueue(uc_engine* uc, HookEntry* entry, const EventRecord& record) {
  EventQueue& queue = *entry->events;
  if (queue.Append(record) && entry->threadSafeFunction.Post(nullptr, napi_tsfn_nonblocking) != napi_ok) {
    queue.Unpost();
  }
  if (queue.ChunkBegun()) CheckBacklog(uc, entry->engine->control, queue);
}

// During a synchronous run the JavaScript thread itself is the emulator
// thread: the callback is called right here, while the guest waits. An
// exception stops the run and is rethrown by emuStart.
void CallInterruptInline(uc_engine* uc, HookEntry* entry, uint32_t intno) {
  EngineWrap* engine = entry->engine;
  RunControl& control = engine->control;
  napi_env env = control.SyncEnv();
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value callback = nullptr;
  napi_value argument = nullptr;
  CallResult call{CallOutcome::CannotRun, nullptr};
  if (napi_get_reference_value(env, entry->callback.operator napi_ref(), &callback) == napi_ok &&
      callback != nullptr && napi_create_uint32(env, intno, &argument) == napi_ok) {
    control.EnterCallback();
    call = CallJavaScript(env, callback, 1, &argument);
    control.LeaveCallback();
  } else {
    call = FailedCall(env);
  }
  // The callback may have detached a Buffer mapped in place.
  engine->mappedBuffers.UnmapDetached(env, uc);
  if (call.outcome == CallOutcome::Threw) {
    control.CallbackThrew(env, call.error);
  } else if (call.outcome == CallOutcome::CannotRun) {
    control.Abandon();
  } else if (control.StopRequested()) {
    // emuStop, or a breakpoint to install, from the callback.
    control.StopFromHook(uc);
  }
  napi_close_handle_scope(env, scope);
}

}  // namespace

void onCodeHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  // The stop comes first: an abandoned run, whose events are not wanted,
  // must still stop here when this hook is the run's control point.
  if (entry == nullptr || entry->engine->control.Poll(uc) || !Accepts(entry)) return;
  const uint64_t sequence = entry->engine->NextSequence();
  Enqueue(uc, entry, EventRecord{address, sequence, size, 0});
}

void onBlockHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || entry->engine->control.Poll(uc) || !Accepts(entry)) return;
  Enqueue(uc, entry, EventRecord{address, 0, size, 0});
}

void onMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                  void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  Enqueue(uc, entry, EventRecord{address, static_cast<uint64_t>(value), static_cast<uint32_t>(size),
                             static_cast<int32_t>(type)});
}

bool onInvalidMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry) || !AutoMap(uc, address, size, entry->engine->autoMapCount)) return false;
  Enqueue(uc, entry, EventRecord{address, static_cast<uint64_t>(value), static_cast<uint32_t>(size),
                             static_cast<int32_t>(type)});
  return true;
}

void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || !entry->active) return;
  RunControl& control = entry->engine->control;
  if (control.Abandoned()) {
    control.StopFromHook(uc);
    return;
  }
  if (control.Synchronous()) {
    if (!control.CallbacksStopped()) CallInterruptInline(uc, entry, intno);
    return;
  }

  auto wait = std::make_shared<HeldWait>();
  wait->intno = intno;
  auto* call = new (std::nothrow) InterruptCall();
  if (call == nullptr) return;
  call->wait = wait;
  control.SetParked(wait);
  if (entry->threadSafeFunction.Post(call, napi_tsfn_blocking) != napi_ok) {
    delete call;
    control.SetParked(nullptr);
    return;
  }
  const bool abandoned = wait->Wait();
  control.SetParked(nullptr);
  // emuStop or a breakpoint to install, from the callback or meanwhile: the
  // run stops right after the interrupt.
  if (abandoned || control.StopRequested()) control.StopFromHook(uc);
}

void onInstructionHook(uc_engine* uc, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  Enqueue(uc, entry, EventRecord{0, 0, 0, 0});
}

}  // namespace tindral
