#include "trampolines.h"

#include "../engine/engine_wrap.h"
#include "auto_map.h"
#include "held_call.h"
#include "hook_entry.h"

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

// What follows a queued record now and then: the first one after the queue
// went idle (`woke`) wakes the JavaScript thread, later ones join the drain
// that wake-up brings; the first of a chunk looks at the backlog.
__attribute__((noinline)) void AfterEnqueue(uc_engine* uc, HookEntry* entry, bool woke) {
  EventQueue& queue = *entry->events;
  if (woke && entry->threadSafeFunction.Post(nullptr, napi_tsfn_nonblocking) != napi_ok) queue.Unpost();
  if (queue.ChunkBegun()) CheckBacklog(uc, entry->engine->control, queue);
}

__attribute__((noinline)) void EnqueueInNewChunk(uc_engine* uc, HookEntry* entry, EventRecord record) {
  const bool woke = entry->events->Append(record, entry->engine->control.Synchronous());
  AfterEnqueue(uc, entry, woke);
}

// Queues the event. Inlined into each trampoline, whose common way then
// calls nothing: the rest is entered as its last act.
inline __attribute__((always_inline)) void Enqueue(uc_engine* uc, HookEntry* entry, const EventRecord& record) {
  EventQueue& queue = *entry->events;
  bool woke = false;
  // A synchronous run delivers nothing before it returns (event_queue.h).
  if (!queue.AppendInChunk(record, entry->engine->control.Synchronous(), woke)) {
    return EnqueueInNewChunk(uc, entry, record);
  }
  if (woke || queue.ChunkBegun()) return AfterEnqueue(uc, entry, woke);
}

// Code and block events after Poll's slow way.
__attribute__((noinline)) void CodeEventPolled(uc_engine* uc, HookEntry* entry, uint64_t address, uint32_t size) {
  if (entry->engine->control.PollSlow(uc) || !Accepts(entry)) return;
  const uint64_t sequence = entry->engine->NextSequence();
  Enqueue(uc, entry, EventRecord{address, sequence, 0, size, 0, 0});
}

__attribute__((noinline)) void BlockEventPolled(uc_engine* uc, HookEntry* entry, uint64_t address, uint32_t size) {
  if (entry->engine->control.PollSlow(uc) || !Accepts(entry)) return;
  Enqueue(uc, entry, EventRecord{address, 0, 0, size, 0, 0});
}

}  // namespace

void onCodeHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr) return;
  // The stop comes first: an abandoned run, whose events are not wanted,
  // must still stop here when this hook is the run's control point.
  if (!entry->engine->control.PollIsQuick()) return CodeEventPolled(uc, entry, address, size);
  if (!Accepts(entry)) return;
  const uint64_t sequence = entry->engine->NextSequence();
  Enqueue(uc, entry, EventRecord{address, sequence, 0, size, 0, 0});
}

void onBlockHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr) return;
  if (!entry->engine->control.PollIsQuick()) return BlockEventPolled(uc, entry, address, size);
  if (!Accepts(entry)) return;
  Enqueue(uc, entry, EventRecord{address, 0, 0, size, 0, 0});
}

void onMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                  void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  EventRecord record{address, static_cast<uint64_t>(value), 0, static_cast<uint32_t>(size),
                     static_cast<uint16_t>(type), 0};
  record.flags = entry->engine->MemorySequence(record.sequence);
  Enqueue(uc, entry, record);
}

bool onInvalidMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry) || !AutoMap(uc, address, size, entry->engine->autoMapCount)) return false;
  EventRecord record{address, static_cast<uint64_t>(value), 0, static_cast<uint32_t>(size),
                     static_cast<uint16_t>(type), 0};
  record.flags = entry->engine->MemorySequence(record.sequence);
  Enqueue(uc, entry, record);
  return true;
}

void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr) return;
  if (entry->engine->control.Abandoned()) {
    entry->engine->control.StopFromHook(uc);
    return;
  }
  HeldArgs args;
  args.type = static_cast<int32_t>(intno);
  HoldGuest(uc, entry, args);
}

// Held code, block and memory hooks: the callback runs before the guest
// goes on.
void onCodeHookHeld(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || entry->engine->control.Poll(uc) || !Accepts(entry)) return;
  HeldArgs args;
  args.address = address;
  args.size = size;
  args.value = entry->engine->NextSequence();
  HoldGuest(uc, entry, args);
}

void onBlockHookHeld(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || entry->engine->control.Poll(uc) || !Accepts(entry)) return;
  HeldArgs args;
  args.address = address;
  args.size = size;
  HoldGuest(uc, entry, args);
}

void onMemoryHookHeld(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                      void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  HeldArgs args;
  args.type = type;
  args.address = address;
  args.size = static_cast<uint32_t>(size);
  args.value = static_cast<uint64_t>(value);
  args.sequenceFlags = entry->engine->MemorySequence(args.sequence);
  HoldGuest(uc, entry, args);
}

// The callback deals with the access (maps the page, say) and returns true,
// and the library retries it; anything else is the run's fault. It never
// maps anything itself.
bool onInvalidMemoryHookHeld(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                             void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return false;
  entry->engine->control.NoteFaultAddress(address);
  HeldArgs args;
  args.type = type;
  args.address = address;
  args.size = static_cast<uint32_t>(size);
  args.value = static_cast<uint64_t>(value);
  args.sequenceFlags = entry->engine->MemorySequence(args.sequence);
  return HoldGuest(uc, entry, args).truthy;
}

void onSyscallHook(uc_engine* uc, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  HoldGuest(uc, entry, HeldArgs{});
}

uint32_t onPortInHook(uc_engine* uc, uint32_t port, int size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return 0;
  HeldArgs args;
  args.type = static_cast<int32_t>(port);
  args.size = static_cast<uint32_t>(size);
  return static_cast<uint32_t>(HoldGuest(uc, entry, args).value);
}

void onPortOutHook(uc_engine* uc, uint32_t port, int size, uint32_t value, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  HeldArgs args;
  args.type = static_cast<int32_t>(port);
  args.size = static_cast<uint32_t>(size);
  args.value = value;
  HoldGuest(uc, entry, args);
}

int onCpuidHook(uc_engine* uc, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return 0;
  return HoldGuest(uc, entry, HeldArgs{}).truthy ? 1 : 0;
}

uint32_t onSystemRegisterHook(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cpRegister, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return 0;
  HeldArgs args;
  args.type = reg;
  if (cpRegister != nullptr) args.cp = *cpRegister;
  return HoldGuest(uc, entry, args).truthy ? 1 : 0;
}

bool onInvalidInstructionHook(uc_engine* uc, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return false;
  return HoldGuest(uc, entry, HeldArgs{}).truthy;
}

uint64_t onDeviceRead(uc_engine* uc, uint64_t offset, unsigned size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return 0;
  HeldArgs args;
  args.address = offset;
  args.size = size;
  return HoldGuest(uc, entry, args).value;
}

void onDeviceWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  HeldArgs args;
  args.address = offset;
  args.size = size;
  args.value = value;
  HoldGuest(uc, entry, args);
}

}  // namespace tindral
