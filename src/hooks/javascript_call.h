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

// The trailing argument of a memory event with EventRecord::flags `flags`
// (event_queue.h): its sequence number as a BigInt, or undefined when no
// code event came before it in the run. Clears `ok` when a call failed.
napi_value MemorySequenceArgument(napi_env env, uint64_t sequence, uint16_t flags, bool& ok);

}  // namespace tindral
