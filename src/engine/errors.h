// Error reporting shared by every method: fixed-text errors, engine errors
// built from the library's error number, and failed Node-API calls.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <string>

namespace tindral {

[[noreturn]] void ThrowError(napi_env env, const char* message);
[[noreturn]] void ThrowTypeError(napi_env env, const char* message);
[[noreturn]] void ThrowRangeError(napi_env env, const std::string& message);

// "<operation>: <uc_strerror text> (code: <n>)"
std::string EngineErrorMessage(const char* operation, uc_err err);
[[noreturn]] void ThrowEngineError(napi_env env, const char* operation, uc_err err);

// Throws the error node-addon-api builds for a failed call: the pending
// exception if there is one, else Node-API's last error message.
[[noreturn]] void ThrowFailedCall(napi_env env);

inline void Check(napi_env env, napi_status status) {
  if (status != napi_ok) ThrowFailedCall(env);
}

}  // namespace tindral
