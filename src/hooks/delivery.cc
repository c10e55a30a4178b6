#include "delivery.h"

#include <uv.h>

#include <algorithm>
#include <memory>
#include <new>

#include "../emulation/run_completion.h"
#include "../engine/engine_wrap.h"
#include "hook_entry.h"
#include "javascript_call.h"

namespace tindral {

namespace {

// A callback's exception reaches the runtime as an uncaught exception, as it
// would from any other event callback; an environment that can no longer run
// callbacks ends the run.
void ReportCallOutcome(napi_env env, EngineWrap* engine, const CallResult& call) {
  if (call.outcome == CallOutcome::Threw) {
    napi_fatal_exception(env, call.error);
  } else if (call.outcome == CallOutcome::CannotRun) {
    engine->control.Abandon();
  }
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

// Starts the queue's share of deliveries for this turn of the event loop.
void StartTurn(napi_env env, EventQueue& queue) {
  const uint64_t turn = CurrentTurn(env);
  if (turn == 0 || turn != queue.turn) {
    queue.turn = turn;
    queue.deliveredThisTurn = 0;
  }
}

// Idle, with every record delivered: an end-of-run marker that waited for
// them goes on.
void ReleaseHeldMarker(napi_env env, EventQueue& queue) {
  if (void* marker = queue.heldMarker) {
    queue.heldMarker = nullptr;
    ArriveAtCompletion(env, marker);
  }
}

// How a batch of records reached the callbacks.
enum class BatchOutcome { Delivered, CannotRun };

// Hands batches of records to the stage, and one call of the JavaScript
// function `pump` calls the callback for each.
class StagedBatches {
 public:
  StagedBatches(napi_value pump, std::shared_ptr<EventStage> stage) : pump_(pump), stage_(std::move(stage)) {}
  static constexpr uint32_t kMost = EventStage::kRecords;

  BatchOutcome Deliver(napi_env env, EventQueue& queue, uint32_t count) {
    EventStage& stage = *stage_;
    queue.TakeInto(stage.records, count);
    uint32_t start = 0;
    while (start < count) {
      napi_handle_scope scope = nullptr;
      if (napi_open_handle_scope(env, &scope) != napi_ok) return BatchOutcome::CannotRun;
      stage.progress = static_cast<int32_t>(start);
      napi_value argv[2] = {nullptr, nullptr};
      CallResult call{CallOutcome::CannotRun, nullptr};
      if (napi_create_uint32(env, start, &argv[0]) == napi_ok &&
          napi_create_uint32(env, count, &argv[1]) == napi_ok) {
        call = CallJavaScript(env, pump_, 2, argv);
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
      if (queue.deleted) return BatchOutcome::Delivered;
      if (call.outcome == CallOutcome::CannotRun) return BatchOutcome::CannotRun;
    }
    return BatchOutcome::Delivered;
  }

 private:
  napi_value pump_;
  std::shared_ptr<EventStage> stage_;  // kept here: a callback may delete the hook
};

// Records delivered under one handle scope: opening a scope costs about as
// much as a call, and the handles of a few records are few.
constexpr uint32_t kRecordsPerScope = 32;

// Calls the callback itself, once per record (where the runtime could not
// make a pump).
class SingleRecords {
 public:
  SingleRecords(napi_env env, napi_value callback, HookKind kind) : env_(env), callback_(callback), kind_(kind) {}
  ~SingleRecords() { CloseScope(); }
  static constexpr uint32_t kMost = 1;

  BatchOutcome Deliver(napi_env env, EventQueue& queue, uint32_t /*count*/) {
    if (!NextScope()) return BatchOutcome::CannotRun;
    const CallResult call = Call(env, queue.Take());
    // As from any other event callback; the uncaught-exception handlers run
    // here, and the later records are delivered as separate events would be.
    if (call.outcome == CallOutcome::Threw) napi_fatal_exception(env, call.error);
    return call.outcome == CallOutcome::CannotRun ? BatchOutcome::CannotRun : BatchOutcome::Delivered;
  }

 private:
  CallResult Call(napi_env env, const EventRecord& record) {
    EventKind kind = EventKind::Code;
    switch (kind_) {
      case HookKind::Code:
        break;
      case HookKind::Block:
        kind = EventKind::Block;
        break;
      case HookKind::Memory:
      case HookKind::InvalidMemory:
        kind = EventKind::Memory;
        break;
      default:
        return CallJavaScript(env, callback_, 0, nullptr);
    }
    napi_value argv[5];
    bool ok = true;
    const size_t argc = EventArguments(
        env, kind, {record.address, record.size, record.value, static_cast<double>(record.type), record.sequence, record.flags},
        argv, ok);
    return ok ? CallJavaScript(env, callback_, argc, argv) : FailedCall(env);
  }

  bool NextScope() {
    if (scope_ != nullptr && ++records_ < kRecordsPerScope) return true;
    CloseScope();
    records_ = 0;
    return napi_open_handle_scope(env_, &scope_) == napi_ok;
  }
  void CloseScope() {
    if (scope_ != nullptr) napi_close_handle_scope(env_, scope_);
    scope_ = nullptr;
  }

  napi_env env_;
  napi_value callback_;
  HookKind kind_;
  napi_handle_scope scope_ = nullptr;
  uint32_t records_ = 0;
};

// Delivers what the entry's queue holds, up to the turn's share, in the
// order of the events, in batches of at most Batches::kMost.
//
// A callback may delete the hook, and with it the entry: from the first
// call on only the queue (kept alive here) is certain to exist, and the
// entry is used again only while the queue says the hook is not deleted.
template <typename Batches>
void Drain(napi_env env, HookEntry* entry, Batches& batches) {
  const std::shared_ptr<EventQueue> keep = entry->events;
  EventQueue& queue = *keep;
  StartTurn(env, queue);
  bool canRun = true;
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
    if (queue.deliveredThisTurn >= kRecordsPerTurn) {
      // The queue stays busy (the emulator thread posts nothing) until the
      // resume function brings the drain back on a later turn; should that
      // post fail, the function is closing with the environment or the hook.
      entry->resume.Post(nullptr, napi_tsfn_nonblocking);
      return;
    }
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(
        queue.Waiting(), std::min(Batches::kMost, kRecordsPerTurn - queue.deliveredThisTurn)));
    queue.deliveredThisTurn += count;
    const BatchOutcome outcome = batches.Deliver(env, queue, count);
    if (queue.deleted) return;  // what is left goes with the queue
    queue.WakeProducer(kAsyncBacklog / 2);
    if (outcome == BatchOutcome::CannotRun) {
      entry->engine->control.Abandon();
      canRun = false;
    }
  }
  ReleaseHeldMarker(env, queue);
}

}  // namespace

void PostCodeEvent(const ThreadSafeCallback& target, uint64_t address, uint32_t size, uint64_t sequence) {
  auto* event = new (std::nothrow) CodeEvent{{}, size, address, sequence};
  if (event == nullptr) return;
  if (target.Post(event, napi_tsfn_nonblocking) != napi_ok) delete event;
}

void DeliverCodeEvent(napi_env env, napi_value callback, void* context, void* data) {
  if (IsRunCompletion(data)) return ArriveAtCompletion(env, data);
  std::unique_ptr<CodeEvent> event(static_cast<CodeEvent*>(data));
  if (env == nullptr || callback == nullptr) return;
  bool ok = true;
  const napi_value argv[] = {BigIntOf(env, event->address, ok), NumberOf(env, event->size, ok),
                             BigIntOf(env, event->sequence, ok)};
  auto* engine = static_cast<EngineWrap*>(context);
  ReportCallOutcome(env, engine, ok ? CallJavaScript(env, callback, 3, argv) : FailedCall(env));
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
    StagedBatches batches(callback, entry->stage);
    Drain(env, entry, batches);
  } else {
    SingleRecords batches(env, callback, entry->kind);
    Drain(env, entry, batches);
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
