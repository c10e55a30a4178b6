/*
 * Creates a thread-safe function and gives up its use at most once, skipping the release when the
 * runtime has already finalised it. Create makes the flag that tells, with one reference for the
 * object and one for the finaliser.
 */
#include "thread_safe_callback.h"

#include "../engine/errors.h"

namespace tindral {

namespace {

void OnFinalized(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* alive = static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
  (*alive)->store(false);
  // Frees only the finaliser's reference; the flag lives on while the ThreadSafeCallback still
  // holds its own.
  delete alive;
}

}  // namespace

void ThreadSafeCallback::Create(napi_env env, napi_value jsFunction, const char* resourceName,
                                void* context, napi_threadsafe_function_call_js deliver) {
  napi_value name = nullptr;
  Check(env, napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name));
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto* finalizerData = new std::shared_ptr<std::atomic<bool>>(flag);
  napi_threadsafe_function created = nullptr;
  napi_status status = napi_create_threadsafe_function(
      env, jsFunction, nullptr, name, 0, 1, finalizerData, OnFinalized, context, deliver, &created);
  if (status != napi_ok) {
    // No function exists to run the finaliser, so its reference is freed here.
    delete finalizerData;
    ThrowFailedCall(env);
  }
  // Set only after success: if Create throws, GiveUp finds null and does nothing.
  function = created;
  alive = std::move(flag);
}

void ThreadSafeCallback::Unref(napi_env env) const {
  if (function != nullptr) napi_unref_threadsafe_function(env, function);
}

void ThreadSafeCallback::Ref(napi_env env) const {
  if (function != nullptr) napi_ref_threadsafe_function(env, function);
}

void ThreadSafeCallback::GiveUp(napi_threadsafe_function_release_mode mode) {
  if (function == nullptr) return;
  if (alive->load()) napi_release_threadsafe_function(function, mode);
  // Makes a later call harmless, such as the destructor's after an explicit Abort.
  function = nullptr;
}

}  // namespace tindral
