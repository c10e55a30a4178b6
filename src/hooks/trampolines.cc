#include "trampolines.h"

#include <uv.h>

#include <algorithm>
#include <memory>
#include <new>

#include "../emulation/run_completion.h"
#include "../engine/engine_wrap.h"
#include "../memory/host_memory.h"
#include "../module/module_data.h"

namespace tindral {

namespace {

enum class CallOutcome { Returned, Threw, CannotRun };

struct CallResult {
  CallOutcome outcome;
  napi_value error;  // the exception, when the callback threw
};

// After a failed Node-API call: the callback (or an argument) threw, unless
// the environment cannot run JavaScript any more (it is shutting down; a
// terminated Worker leaves its termination pending as an exception).
CallResult FailedCall(napi_env env) {
  bool pending = false;
  napi_value error = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &error);
  }
  if (error == nullptr || !CanRunJavaScript(env)) return {CallOutcome::CannotRun, nullptr};
  return {CallOutcome::Threw, error};
}

CallResult CallJavaScript(napi_env env, napi_value callback, size_t argc, const napi_value* argv) {
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok ||
      napi_call_function(env, receiver, callback, argc, argv, &result) != napi_ok) {
    return FailedCall(env);
  }
  return {CallOutcome::Returned, nullptr};
}

// A callback's exception reaches the runtime as an uncaught exception, as it
// would from any other event callback.
void Settle(napi_env env, EngineWrap* engine, const CallResult& call) {
  if (call.outcome == CallOutcome::Threw) {
    napi_fatal_exception(env, call.error);
  } else if (call.outcome == CallOutcome::CannotRun) {
    engine->AbandonRun();
  }
}

bool Accepts(const HookEntry* entry) {
  return entry != nullptr && entry->active && !entry->engine->runAbandoned.load(std::memory_order_relaxed);
}

// Hooks called before a block or an instruction also act on a stop asked for
// from the JavaScript thread: they stop without reporting what will not run.
bool StoppedAtControlPoint(uc_engine* uc, EngineWrap* engine) {
  if (!engine->controlPending.load(std::memory_order_relaxed)) return false;
  engine->StopAtControlPoint(uc);
  return true;
}

// Queues the event; the first one after the queue went idle wakes the
// JavaScript thread, later ones join the drain that wake-up brings.
void Enqueue(HookEntry* entry, const EventRecord& record) {
  EventQueue& queue = *entry->events;
  if (queue.Append(record) && entry->threadSafeFunction.Post(nullptr, napi_tsfn_nonblocking) != napi_ok) {
    queue.Unpost();
  }
}

napi_value BigIntOf(napi_env env, uint64_t value, bool& ok) {
  napi_value result = nullptr;
  ok = ok && napi_create_bigint_uint64(env, value, &result) == napi_ok;
  return result;
}

napi_value NumberOf(napi_env env, double value, bool& ok) {
  napi_value result = nullptr;
  ok = ok && napi_create_double(env, value, &result) == napi_ok;
  return result;
}

template <size_t N>
void Deliver(napi_env env, napi_value callback, void* context, const napi_value (&argv)[N], bool ok) {
  auto* engine = static_cast<EngineWrap*>(context);
  Settle(env, engine, ok ? CallJavaScript(env, callback, N, argv) : FailedCall(env));
}

// Page-aligned span covering [address, address + size), at least one page.
void AutoMapSpan(uint64_t address, int size, uint64_t page, uint64_t& base, uint64_t& length) {
  base = address / page * page;
  const uint64_t extended = static_cast<uint64_t>(static_cast<int64_t>(size));
  length = (extended - base - 1 + address + page) / page * page;
  if (length == 0) length = page;
}

// During a synchronous run the JavaScript thread itself is the emulator
// thread: the callback is called right here. An exception stops the run and
// is rethrown by emuStart.
void CallInterruptInline(uc_engine* uc, HookEntry* entry, uint32_t intno) {
  EngineWrap* engine = entry->engine;
  napi_env env = engine->syncRunEnv;
  if (engine->syncRunError != nullptr) return;

  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return;
  napi_value callback = nullptr;
  napi_value argument = nullptr;
  CallResult call{CallOutcome::CannotRun, nullptr};
  if (napi_get_reference_value(env, entry->callback.operator napi_ref(), &callback) == napi_ok &&
      callback != nullptr && napi_create_uint32(env, intno, &argument) == napi_ok) {
    call = CallJavaScript(env, callback, 1, &argument);
  } else {
    call = FailedCall(env);
  }
  // The callback may have detached a Buffer mapped in place.
  engine->mappedBuffers.UnmapDetached(env, uc);
  if (call.outcome == CallOutcome::Threw) {
    // Kept in a holder: a thrown primitive cannot be referenced itself.
    napi_value holder = nullptr;
    if (napi_create_array_with_length(env, 1, &holder) == napi_ok &&
        napi_set_element(env, holder, 0, call.error) == napi_ok) {
      napi_create_reference(env, holder, 1, &engine->syncRunError);
    }
    engine->EndRunFromHook(uc);
  } else if (call.outcome == CallOutcome::CannotRun) {
    engine->runAbandoned.store(true);
    engine->EndRunFromHook(uc);
  }
  napi_close_handle_scope(env, scope);
}


// Records delivered per hook and turn of the event loop, as a thread-safe
// function delivers items; the rest waits for later turns, so that timers
// and I/O are not starved by a long backlog.
constexpr uint32_t kRecordsPerTurn = 1000;

// The event loop's iteration count, or 0 when it cannot be told (then every
// wake-up counts as a new turn).
uint64_t CurrentTurn(napi_env env) {
  uv_loop_t* loop = nullptr;
  uv_metrics_t metrics{};
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr || uv_metrics_info(loop, &metrics) != 0) {
    return 0;
  }
  return metrics.loop_count;
}

// Calls the callback with the arguments of one record of a hook of `kind`.
CallResult CallWithRecord(napi_env env, napi_value callback, napi_value receiver, HookKind kind,
                          const EventRecord& record) {
  napi_value argv[4];
  size_t argc = 0;
  bool ok = true;
  switch (kind) {
    case HookKind::Code:
      argv[argc++] = BigIntOf(env, record.address, ok);
      ok = ok && napi_create_uint32(env, record.size, &argv[argc++]) == napi_ok;
      argv[argc++] = BigIntOf(env, record.value, ok);
      break;
    case HookKind::Block:
      argv[argc++] = BigIntOf(env, record.address, ok);
      ok = ok && napi_create_uint32(env, record.size, &argv[argc++]) == napi_ok;
      break;
    case HookKind::Memory:
    case HookKind::InvalidMemory:
      ok = ok && napi_create_int32(env, record.type, &argv[argc++]) == napi_ok;
      argv[argc++] = BigIntOf(env, record.address, ok);
      ok = ok && napi_create_int32(env, static_cast<int32_t>(record.size), &argv[argc++]) == napi_ok;
      argv[argc++] = BigIntOf(env, record.value, ok);
      break;
    default:  // instruction hooks: no arguments
      break;
  }
  napi_value result = nullptr;
  if (!ok || napi_call_function(env, receiver, callback, argc, argv, &result) != napi_ok) {
    return FailedCall(env);
  }
  return {CallOutcome::Returned, nullptr};
}

// Records delivered under one handle scope: opening a scope costs about as
// much as a call, and the handles of a few records are few.
constexpr uint32_t kRecordsPerScope = 32;

// A handle scope that is closed and opened again every kRecordsPerScope
// records.
class RecordScope {
 public:
  explicit RecordScope(napi_env env) : env(env) {}
  ~RecordScope() { Close(); }
  // False when no scope could be opened.
  bool Next() {
    if (scope != nullptr && ++records < kRecordsPerScope) return true;
    Close();
    records = 0;
    return napi_open_handle_scope(env, &scope) == napi_ok;
  }

 private:
  void Close() {
    if (scope != nullptr) napi_close_handle_scope(env, scope);
    scope = nullptr;
  }
  napi_env env;
  napi_handle_scope scope = nullptr;
  uint32_t records = 0;
};

// Starts the entry's share of deliveries for this turn of the event loop;
// false when it is used up already.
bool TurnLeft(napi_env env, EventQueue& queue) {
  const uint64_t turn = CurrentTurn(env);
  if (turn == 0 || turn != queue.turn) {
    queue.turn = turn;
    queue.deliveredThisTurn = 0;
  }
  return queue.deliveredThisTurn < kRecordsPerTurn;
}

// The queue stays busy (the emulator thread posts nothing) until the resume
// function brings the drain back on a later turn; should that post fail, the
// function is closing with the environment or the hook.
void ResumeLater(HookEntry* entry) { entry->resume.Post(nullptr, napi_tsfn_nonblocking); }

// Idle, with every record delivered: an end-of-run marker that waited for
// them goes on.
void ReleaseHeldMarker(napi_env env, EventQueue& queue) {
  if (void* marker = queue.heldMarker) {
    queue.heldMarker = nullptr;
    ArriveAtCompletion(env, marker);
  }
}

// Delivers what the entry's queue holds, up to the turn's share, in the
// order of the events: batches of records go to the stage, and one call of
// the JavaScript function `pump` calls the callback for each.
//
// A callback may delete the hook, and with it the entry: from the first
// call on only the queue and the stage (kept alive here) are certain to
// exist, and the entry is used again only while the queue says the hook is
// not deleted.
void DrainStaged(napi_env env, napi_value pump, HookEntry* entry) {
  const std::shared_ptr<EventQueue> keepQueue = entry->events;
  const std::shared_ptr<EventStage> keepStage = entry->stage;
  EventQueue& queue = *keepQueue;
  EventStage& stage = *keepStage;
  TurnLeft(env, queue);
  napi_value receiver = nullptr;
  bool canRun = napi_get_undefined(env, &receiver) == napi_ok;
  for (;;) {
    if (!queue.HasRecord()) {
      if (queue.GoIdle()) break;
      continue;  // published just now: still this drain's
    }
    if (!canRun) {
      // The environment cannot run JavaScript any more: every call would
      // fail as the last one did, so the records are dropped.
      queue.Take();
      continue;
    }
    if (queue.deliveredThisTurn >= kRecordsPerTurn) return ResumeLater(entry);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
        queue.Waiting(), std::min(EventStage::kRecords, kRecordsPerTurn - queue.deliveredThisTurn)));
    for (uint32_t i = 0; i < count; i++) stage.records[i] = queue.Take();
    queue.deliveredThisTurn += count;

    uint32_t start = 0;
    while (start < count) {
      napi_handle_scope scope = nullptr;
      if (napi_open_handle_scope(env, &scope) != napi_ok) {
        canRun = false;
        break;
      }
      stage.progress = static_cast<int32_t>(start);
      napi_value argv[2] = {nullptr, nullptr};
      CallResult call{CallOutcome::CannotRun, nullptr};
      if (napi_create_uint32(env, start, &argv[0]) == napi_ok &&
          napi_create_uint32(env, count, &argv[1]) == napi_ok) {
        call = CallJavaScript(env, pump, 2, argv);
      } else {
        call = FailedCall(env);
      }
      if (call.outcome == CallOutcome::Threw) {
        // The record whose callback threw counts as delivered (also when
        // the call failed before reaching it); the rest of the batch follows
        // as separate events would, after the uncaught-exception handlers.
        const uint32_t begun = static_cast<uint32_t>(stage.progress);
        start = begun > start && begun <= count ? begun : start + 1;
        napi_fatal_exception(env, call.error);
      } else {
        start = count;
      }
      napi_close_handle_scope(env, scope);
      if (queue.deleted) return;  // what is left goes with the queue
      if (call.outcome == CallOutcome::CannotRun) {
        entry->engine->AbandonRun();
        canRun = false;
        break;
      }
    }
  }
  ReleaseHeldMarker(env, queue);
}

// As DrainStaged, calling the callback itself once per record.
void DrainOneByOne(napi_env env, napi_value callback, HookEntry* entry) {
  // A callback may delete the hook, and with it the entry: from the first
  // call on only the queue (kept alive here) is certain to exist, and the
  // entry is used again only while the queue says the hook is not deleted.
  const std::shared_ptr<EventQueue> keep = entry->events;
  EventQueue& queue = *keep;
  const HookKind kind = entry->kind;
  TurnLeft(env, queue);
  napi_value receiver = nullptr;
  bool canRun = napi_get_undefined(env, &receiver) == napi_ok;
  RecordScope scope(env);
  for (;;) {
    if (!queue.HasRecord()) {
      if (queue.GoIdle()) break;
      continue;  // published just now: still this drain's
    }
    if (!canRun) {
      // The environment cannot run JavaScript any more: every call would
      // fail as the last one did, so the records are dropped.
      queue.Take();
      continue;
    }
    if (queue.deliveredThisTurn >= kRecordsPerTurn) return ResumeLater(entry);
    if (!scope.Next()) {
      canRun = false;
      continue;
    }
    queue.deliveredThisTurn++;
    const CallResult call = CallWithRecord(env, callback, receiver, kind, queue.Take());
    // As from any other event callback; the uncaught-exception handlers run
    // here, and the later records are delivered as separate events would be.
    if (call.outcome == CallOutcome::Threw) napi_fatal_exception(env, call.error);
    if (queue.deleted) return;  // what is left goes with the queue
    if (call.outcome == CallOutcome::CannotRun) {
      entry->engine->AbandonRun();
      canRun = false;
    }
  }
  ReleaseHeldMarker(env, queue);
}

}  // namespace

bool CanRunJavaScript(napi_env env) {
  ModuleData* data = nullptr;
  if (napi_get_instance_data(env, reinterpret_cast<void**>(&data)) != napi_ok || data == nullptr) {
    return false;
  }
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  if (napi_get_reference_value(env, data->probe.operator napi_ref(), &probe) != napi_ok || probe == nullptr ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return false;
  }
  if (napi_call_function(env, receiver, probe, 0, nullptr, &result) == napi_ok) return true;
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
  return false;
}

void DeliverHeartbeat(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  if (env == nullptr) return;
  auto* engine = static_cast<EngineWrap*>(context);
  engine->heartbeatQueued.store(false);
  if (!CanRunJavaScript(env)) engine->AbandonRun();
}

void PostCodeEvent(const ThreadSafeCallback& target, uint64_t address, uint32_t size,
                   uint64_t sequence) {
  auto* event = new (std::nothrow) CodeEvent{{}, size, address, sequence};
  if (event == nullptr) return;
  if (target.Post(event, napi_tsfn_nonblocking) != napi_ok) delete event;
}

void onCodeHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  // The stop comes first: an abandoned run, whose events are not wanted,
  // must still stop here when this hook is the run's control point.
  if (entry == nullptr || StoppedAtControlPoint(uc, entry->engine) || !Accepts(entry)) return;
  const uint64_t sequence = entry->engine->NextSequence();
  Enqueue(entry, EventRecord{address, sequence, size, 0});
}

void onBlockHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || StoppedAtControlPoint(uc, entry->engine) || !Accepts(entry)) return;
  Enqueue(entry, EventRecord{address, 0, size, 0});
}

void onMemoryHook(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size, int64_t value,
                  void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  Enqueue(entry, EventRecord{address, static_cast<uint64_t>(value), static_cast<uint32_t>(size),
                             static_cast<int32_t>(type)});
}

bool onInvalidMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return false;
  // Only user-space addresses from the second page up are mapped on demand.
  if (address - 0x1000 > 0x7FFFFFFFEFFFULL) return false;
  EngineWrap* engine = entry->engine;
  if (engine->autoMapCount.load(std::memory_order_relaxed) >= 1000) return false;

  size_t page = 0;
  uc_query(uc, UC_QUERY_PAGE_SIZE, &page);
  if (page == 0) page = 4096;
  uint64_t base = 0;
  uint64_t length = 0;
  AutoMapSpan(address, size, page, base, length);
  // The library aborts once an engine holds too many regions.
  if (!RoomForRegions(uc, 1) || uc_mem_map(uc, base, length, UC_PROT_ALL) != UC_ERR_OK) return false;
  engine->autoMapCount.fetch_add(1, std::memory_order_relaxed);

  Enqueue(entry, EventRecord{address, static_cast<uint64_t>(value), static_cast<uint32_t>(size),
                             static_cast<int32_t>(type)});
  return true;
}

void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (entry == nullptr || !entry->active) return;
  EngineWrap* engine = entry->engine;
  if (engine->runAbandoned.load()) {
    engine->EndRunFromHook(uc);
    return;
  }
  if (engine->syncRunEnv != nullptr) {
    CallInterruptInline(uc, entry, intno);
    engine->CheckRunDeadline();
    return;
  }

  auto wait = std::make_shared<InterruptWait>();
  wait->intno = intno;
  auto* call = new (std::nothrow) InterruptCall();
  if (call == nullptr) return;
  call->wait = wait;
  engine->SetPendingInterrupt(wait);
  if (entry->threadSafeFunction.Post(call, napi_tsfn_blocking) != napi_ok) {
    delete call;
    engine->SetPendingInterrupt(nullptr);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->wakeup.wait(lock, [&wait] { return wait->done; });
  }
  engine->SetPendingInterrupt(nullptr);
  if (wait->abandoned) engine->EndRunFromHook(uc);
  engine->CheckRunDeadline();
}

void onInstructionHook(uc_engine* /*uc*/, void* userData) {
  auto* entry = static_cast<HookEntry*>(userData);
  if (!Accepts(entry)) return;
  Enqueue(entry, EventRecord{0, 0, 0, 0});
}

void DeliverCodeEvent(napi_env env, napi_value callback, void* context, void* data) {
  if (IsRunCompletion(data)) return ArriveAtCompletion(env, data);
  std::unique_ptr<CodeEvent> event(static_cast<CodeEvent*>(data));
  if (env == nullptr || callback == nullptr) return;
  bool ok = true;
  const napi_value argv[] = {BigIntOf(env, event->address, ok), NumberOf(env, event->size, ok),
                             BigIntOf(env, event->sequence, ok)};
  Deliver(env, callback, context, argv, ok);
}

void DeliverInterrupt(napi_env env, napi_value callback, void* context, void* data) {
  if (IsRunCompletion(data)) return ArriveAtCompletion(env, data);
  std::unique_ptr<InterruptCall> call(static_cast<InterruptCall*>(data));
  InterruptWait& wait = *call->wait;
  // Discarded without running, or the guest was already let go (its run was
  // abandoned): release it for good and call nothing.
  if (env == nullptr || callback == nullptr || wait.Released()) {
    wait.Release(true);
    return;
  }
  auto* engine = static_cast<EngineWrap*>(context);
  // The emulator thread is parked in its trampoline until released below, so
  // the callback may use the engine.
  engine->guestExecuting.store(false, std::memory_order_release);
  bool ok = true;
  const napi_value argv[] = {NumberOf(env, wait.intno, ok)};
  const CallResult result = ok ? CallJavaScript(env, callback, 1, argv) : FailedCall(env);
  // Unless the callback's run was abandoned meanwhile, which let the guest
  // go already (and marked it executing): the run may be over by now.
  if (!wait.Released()) engine->guestExecuting.store(true, std::memory_order_release);
  const bool abandoned = result.outcome == CallOutcome::CannotRun;
  if (abandoned) engine->runAbandoned.store(true);
  wait.Release(abandoned);
  if (result.outcome == CallOutcome::Threw) napi_fatal_exception(env, result.error);
}

void DeliverEvents(napi_env env, napi_value callback, void* context, void* data) {
  // Without an environment the entry may be gone: nothing of it is used.
  if (env == nullptr) {
    if (IsRunCompletion(data)) ArriveAtCompletion(env, data);
    return;
  }
  auto* entry = static_cast<HookEntry*>(context);
  if (IsRunCompletion(data)) {
    // The run has returned, so its records are all in the queue: the marker
    // goes on once they have been delivered. (No second run can queue
    // anything before this marker has arrived.)
    EventQueue& queue = *entry->events;
    if (queue.HasRecord() && queue.heldMarker == nullptr) {
      queue.heldMarker = data;
    } else {
      ArriveAtCompletion(env, data);
    }
    return;
  }
  if (callback == nullptr) return;
  if (entry->stage != nullptr) {
    DrainStaged(env, callback, entry);
  } else {
    DrainOneByOne(env, callback, entry);
  }
}

void DeliverResume(napi_env env, napi_value /*callback*/, void* context, void* /*data*/) {
  if (env == nullptr) return;
  auto* entry = static_cast<HookEntry*>(context);
  // The drain's wake-up, posted now that the turn in which it stopped is
  // over; if the hook's function is closing, nothing is left to deliver to.
  entry->threadSafeFunction.Post(nullptr, napi_tsfn_nonblocking);
}

}  // namespace tindral
