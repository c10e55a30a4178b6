// Calling script functions from the module's own steps (hook deliveries and
// callbacks run inline during emuStart), and telling apart a callback that
// threw from an environment that can no longer run script code.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

namespace tindral {

enum class CallOutcome { Returned, Threw, CannotRun };

struct CallResult {
  CallOutcome outcome;
  napi_value error;  // the exception, when the callback threw
};

// `callback(...argv)` with `this` undefined.
CallResult CallJavaScript(napi_env env, napi_value callback, size_t argc, const napi_value* argv);

// After a failed Node-API call: the callback (or an argument) threw, unless
// the environment cannot run JavaScript any more (it is shutting down; a
// terminated Worker leaves its termination pending as an exception).
CallResult FailedCall(napi_env env);

// Whether the environment can still call into JavaScript (it cannot once it
// is shutting down).
bool CanRunJavaScript(napi_env env);

// Arguments of callbacks: each clears `ok` when its Node-API call fails,
// and makes none once `ok` is clear.
napi_value BigIntOf(napi_env env, uint64_t value, bool& ok);
napi_value NumberOf(napi_env env, double value, bool& ok);

// A code, block or memory event as its callback gets it, whether delivered
// later (EventRecord, event_queue.h) or held (HeldArgs, held_wait.h).
enum class EventKind { Code, Block, Memory };
struct EventFields {
  uint64_t address;
  uint32_t size;
  uint64_t value;          // code: the sequence number; memory: the value
  double type;             // memory: the access type
  uint64_t sequence;       // memory: the last code event's sequence number
  uint16_t sequenceFlags;  // memory: EventRecord::flags
};
// Writes the event's callback arguments into `argv` (room for 5):
// code (address, size, sequence), block (address, size), memory (type,
// address, size, value[, sequence]). Returns how many.
size_t EventArguments(napi_env env, EventKind kind, const EventFields& event, napi_value* argv, bool& ok);

}  // namespace tindral
