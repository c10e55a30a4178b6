#include "javascript_call.h"

#include "event_queue.h"

#include "../module/module_data.h"

namespace tindral {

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

bool CanRunJavaScript(napi_env env) {
  ModuleData* data = nullptr;
  if (napi_get_instance_data(env, reinterpret_cast<void**>(&data)) != napi_ok || data == nullptr) {
    return false;
  }
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value probe = nullptr;
  napi_value receiver = nullptr;
  napi_value result = nullptr;
  bool can = napi_get_reference_value(env, data->probe.operator napi_ref(), &probe) == napi_ok &&
             probe != nullptr && napi_get_undefined(env, &receiver) == napi_ok;
  if (can && napi_call_function(env, receiver, probe, 0, nullptr, &result) != napi_ok) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    can = false;
  }
  napi_close_handle_scope(env, scope);
  return can;
}

napi_value MemorySequenceArgument(napi_env env, uint64_t sequence, uint16_t flags, bool& ok) {
  napi_value result = nullptr;
  if ((flags & kAfterCodeEvent) != 0) {
    ok = ok && napi_create_bigint_uint64(env, sequence, &result) == napi_ok;
  } else {
    ok = ok && napi_get_undefined(env, &result) == napi_ok;
  }
  return result;
}

}  // namespace tindral
