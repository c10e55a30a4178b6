// The record of one ordinary hook, and the event records its trampoline
// hands to the JavaScript thread.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>

#include "event_queue.h"
#include "held_wait.h"
#include "posted_item.h"
#include "thread_safe_callback.h"

namespace tindral {

class EngineWrap;

// Which trampoline serves a hook, and so which arguments its callback gets.
enum class HookKind { Code, Block, Memory, InvalidMemory, Interrupt, Instruction, Device };

// Whether a hook registered for [begin, end] sees every address: the library
// takes begin > end to mean all of them.
inline bool CoversWholeSpace(uint64_t begin, uint64_t end) {
  return begin > end || (begin == 0 && end == UINT64_MAX);
}

struct HookEntry {
  // Wakes the JavaScript thread to deliver queued events (and, for
  // interrupt hooks, carries the interrupt itself). The record is the
  // context of hooks with an event queue, the engine that of interrupt
  // hooks: the JavaScript-side steps may use it whenever the runtime calls
  // them with an environment, since it outlives every such delivery (it is
  // destroyed only after its function was aborted).
  ThreadSafeCallback threadSafeFunction;
  // Code, block, memory and instruction hooks: their queued events. Shared
  // with a drain under way, which must outlive the record when a callback
  // deletes the hook.
  std::shared_ptr<EventQueue> events;
  // Where a drain hands records to the JavaScript function that calls the
  // callback for each (that function is then what the thread-safe function
  // calls); null where the runtime cannot make one, and the drain calls the
  // callback itself.
  std::shared_ptr<EventStage> stage;
  // Brings a drain that has used up its turn back on a later turn of the
  // event loop (a wake-up posted from within a drain would run in the same
  // one). Unreferenced: the hook's own function keeps the process alive.
  ThreadSafeCallback resume;
  uc_hook hookHandle = 0;
  int32_t type = 0;
  EngineWrap* engine = nullptr;
  // Written on the JavaScript thread only while no run can call the
  // trampoline; a trampoline that finds it false does nothing.
  bool active = true;
  HookKind kind = HookKind::Code;
  // Registered for every address: a code hook that can be a run's control point.
  bool wholeSpace = false;
  // The guest waits at each event while the callback runs (held_call.h):
  // interrupt and instruction hooks, devices, and hooks added with `hold`.
  bool held = false;
  HeldShape shape = HeldShape::Code;
  // A throw of the callback ends the run (emuStart rethrows it, the promise
  // rejects with it); false only for interrupt hooks not asked to hold, whose
  // exceptions stay uncaught exceptions during emuStartAsync.
  bool throwStopsRun = true;
  // Held hooks: the callback, which the trampoline calls itself when it is
  // on the JavaScript thread.
  Napi::FunctionReference callback;
};

// Stops a hook's deliveries before its record is destroyed: it accepts no
// more events, and those queued are dropped (hook_registry.cc).
void DeactivateHook(HookEntry& entry);

// A code event of a trace ring's watched address: one allocation per event,
// freed once delivered.
struct CodeEvent : PostedItem {
  uint32_t size;
  uint64_t address;
  uint64_t sequence;
};

}  // namespace tindral
