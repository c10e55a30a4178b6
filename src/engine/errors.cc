#include "errors.h"

namespace tindral {

void ThrowError(napi_env env, const char* message) {
  throw Napi::Error::New(env, message);
}

void ThrowTypeError(napi_env env, const char* message) {
  throw Napi::TypeError::New(env, message);
}

void ThrowRangeError(napi_env env, const std::string& message) {
  throw Napi::RangeError::New(env, message);
}

std::string EngineErrorMessage(const char* operation, uc_err err) {
  std::string message(operation);
  message += ": ";
  message += uc_strerror(err);
  message += " (code: ";
  message += std::to_string(static_cast<int>(err));
  message += ")";
  return message;
}

void ThrowEngineError(napi_env env, const char* operation, uc_err err) {
  throw Napi::Error::New(env, EngineErrorMessage(operation, err));
}

void ThrowFailedCall(napi_env env) {
  throw Napi::Error::New(env);
}

}  // namespace tindral
