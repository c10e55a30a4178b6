// Error reporting shared by every method: fixed-text errors, engine errors
// built from the library's error number, and failed Node-API calls.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <initializer_list>
#include <string>
#include <utility>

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

// A Buffer of `size` bytes for the result of an operation. A size Node.js
// refuses (such as one above its largest Buffer) is thrown as an Error with
// Node.js's message and nothing else: Node.js's own error carries a `code`.
napi_value NewResultBuffer(napi_env env, size_t size, void** data);

// A new plain object with the own data properties `fields` (name, value),
// in that order, made without running setters a script may have put on
// Object.prototype.
napi_value NewDataObject(napi_env env, std::initializer_list<std::pair<const char*, napi_value>> fields);

// A new array of `values` (`count` of them), made in one step: setting
// elements one by one through Node-API costs about 900 instructions each.
napi_value NewArrayOf(napi_env env, const napi_value* values, size_t count);

inline void Check(napi_env env, napi_status status) {
  if (status != napi_ok) ThrowFailedCall(env);
}

}  // namespace tindral
