/*
 * Runs script callbacks through plain Node-API calls and reports failures as a CallResult.
 * CallJavaScript hands a failed call to FailedCall, which takes the pending exception off the
 * environment and then asks CanRunJavaScript whether the callback threw or the environment is
 * going away. The argument makers share one `ok` flag, so a caller can build a whole list with
 * EventArguments and test the flag once before making the call.
 */
#include "javascript_call.h"

#include "event_queue.h"

#include "../module/module_data.h"

namespace tindral {

CallResult FailedCall(napi_env env) {
  bool pending = false;
  napi_value error = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    // Cleared before the probe below: while an exception is pending, napi_call_function fails, and
    // an ordinary throw would be taken for CannotRun.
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
  // The callback's return value is not passed on.
  return {CallOutcome::Returned, nullptr};
}

bool CanRunJavaScript(napi_env env) {
  ModuleData* data = nullptr;
  if (napi_get_instance_data(env, reinterpret_cast<void**>(&data)) != napi_ok || data == nullptr) {
    return false;
  }
  // A scope of its own, so that repeated probes do not pile up handles in the caller's scope.
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  bool can = napi_get_reference_value(env, data->probe.operator napi_ref(), &probe) == napi_ok &&
             probe != nullptr && napi_get_undefined(env, &receiver) == napi_ok;
  // Only a real call tells. An exception it leaves is cleared, so that the probe adds none of its
  // own to the caller's state.
  if (can && napi_call_function(env, receiver, probe, 0, nullptr, &result) != napi_ok) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    can = false;
  }
  napi_close_handle_scope(env, scope);
  return can;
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

// A failed maker still takes its place in `argv`, as a null value, so the list may be used only
// while `ok` is set.
size_t EventArguments(napi_env env, EventKind kind, const EventFields& event, napi_value* argv, bool& ok) {
  size_t argc = 0;
  switch (kind) {
    case EventKind::Code:
      argv[argc++] = BigIntOf(env, event.address, ok);
      argv[argc++] = NumberOf(env, event.size, ok);
      argv[argc++] = BigIntOf(env, event.value, ok);
      break;
    case EventKind::Block:
      argv[argc++] = BigIntOf(env, event.address, ok);
      argv[argc++] = NumberOf(env, event.size, ok);
      break;
    case EventKind::Memory:
      argv[argc++] = NumberOf(env, event.type, ok);
      argv[argc++] = BigIntOf(env, event.address, ok);
      // The unsigned field is read back as signed: 0xFFFFFFFF reaches the script as -1.
      argv[argc++] = NumberOf(env, static_cast<int32_t>(event.size), ok);
      argv[argc++] = BigIntOf(env, event.value, ok);
      // The trailing sequence, in runs that take sequence numbers: a BigInt,
      // or undefined when no code event came before the access.
      if ((event.sequenceFlags & kSequenced) != 0) {
        napi_value sequence = nullptr;
        if ((event.sequenceFlags & kAfterCodeEvent) != 0) {
          sequence = BigIntOf(env, event.sequence, ok);
        } else {
          ok = ok && napi_get_undefined(env, &sequence) == napi_ok;
        }
        argv[argc++] = sequence;
      }
      break;
  }
  return argc;
}

}  // namespace tindral
