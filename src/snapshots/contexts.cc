// contextSave and contextRestore: CPU state in and out of UnicornContext
// objects, new ones or ones saved into again.
#include "../engine/arguments.h"
#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../module/module_data.h"
#include "context_wrap.h"

namespace tindral {

Napi::Value EngineWrap::NewContextObject(napi_env env, uc_context* context) {
  Napi::Object object;
  ContextWrap* wrap = nullptr;
  try {
    ContextWrap::TakeConstructed(env);
    object = GetModuleData(env).contextConstructor.New({});
    // The constructor is native and runs no script code, so the wrap it made
    // last in this environment is the one behind `object`.
    wrap = ContextWrap::TakeConstructed(env);
  } catch (...) {
    GetModuleData(env).contextPool.Give(context, arch, mode);
    throw;
  }
  if (wrap == nullptr) wrap = ContextWrap::FromValue(env, object);
  if (wrap == nullptr) {
    GetModuleData(env).contextPool.Give(context, arch, mode);
    ThrowError(env, "Invalid context");
  }
  wrap->Adopt(context, *this);
  return object;
}

Napi::Value EngineWrap::ContextSave(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();

  // A UnicornContext argument is saved into, reusing its allocation; any
  // other argument is ignored, as it always was.
  ContextWrap* target = nullptr;
  if (info.Length() >= 1) {
    const napi_valuetype type = TypeOf(env, info[0]);
    if (type == napi_object || type == napi_function) target = ContextWrap::FromValue(env, info[0]);
  }
  if (target != nullptr && target->savedContext != nullptr) {
    if (target->ContextFor(arch, mode, serial) == nullptr) {
      throw Napi::Error::New(env, target->OtherKindText(arch, mode, serial));
    }
    uc_err err = uc_context_save(handle, target->savedContext);
    if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to save context", err);
    target->SavedAgainBy(*this);
    return info[0];
  }

  ContextPool& pool = GetModuleData(env).contextPool;
  uc_context* context = pool.Take(arch, mode);
  uc_err err = UC_ERR_OK;
  if (context == nullptr) err = uc_context_alloc(handle, &context);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to allocate context", err);
  err = uc_context_save(handle, context);
  if (err != UC_ERR_OK) {
    pool.Give(context, arch, mode);
    ThrowEngineError(env, "Failed to save context", err);
  }
  if (target != nullptr) {
    // An empty or freed context gets a fresh allocation.
    target->Adopt(context, *this);
    return info[0];
  }
  return NewContextObject(env, context);
}

// The context wrapped by `value` that fits this engine, or null for an
// object of another class of this module or a context saved by an engine of
// another architecture or mode. Anything not wrapped by this module fails as
// unwrapping it does.
uc_context* EngineWrap::ContextOf(napi_env env, napi_value value) const {
  if (ContextWrap* wrap = ContextWrap::FromValue(env, value)) return wrap->ContextFor(arch, mode, serial);
  void* native = nullptr;
  Check(env, napi_unwrap(env, value, &native));
  return nullptr;
}

Napi::Value EngineWrap::ContextRestore(const Napi::CallbackInfo& info) {
  napi_env env = info.Env();
  const napi_valuetype type = info.Length() < 1 ? napi_undefined : TypeOf(env, info[0]);
  if (type != napi_object && type != napi_function) {
    ThrowTypeError(env, "Expected 1 argument: UnicornContext");
  }
  uc_context* context = ContextOf(env, info[0]);
  if (context == nullptr) ThrowError(env, "Invalid context");

  uc_err err = uc_context_restore(handle, context);
  if (err != UC_ERR_OK) ThrowEngineError(env, "Failed to restore context", err);
  return info.Env().Undefined();
}

}  // namespace tindral
