// A Node-API thread-safe function held by one hook record. The record holds
// one use of it; releasing or aborting gives that use up. The runtime may
// finalise the function on its own when the environment shuts down, after
// which it must not be touched again: a shared flag, cleared by the
// finaliser, tells.
#pragma once

#include <napi.h>

#include <atomic>
#include <memory>

namespace tindral {

class ThreadSafeCallback {
 public:
  ThreadSafeCallback() = default;
  ThreadSafeCallback(const ThreadSafeCallback&) = delete;
  ThreadSafeCallback& operator=(const ThreadSafeCallback&) = delete;
  // Aborts: deliveries still queued would reach an owner that is gone.
  ~ThreadSafeCallback() { GiveUp(napi_tsfn_abort); }

  // Unbounded queue, one initial thread, referenced: it keeps the event loop
  // alive until released. Throws the failed Node-API call.
  void Create(napi_env env, napi_value function, const char* resourceName, void* context,
              napi_threadsafe_function_call_js deliver);

  // From any thread. With the unbounded queue, a blocking post never waits.
  napi_status Post(void* data, napi_threadsafe_function_call_mode mode) const {
    return napi_call_threadsafe_function(function, data, mode);
  }

  // Accepts no further posts and discards queued ones without running them.
  void Abort() { GiveUp(napi_tsfn_abort); }

  bool Held() const { return function != nullptr; }

  // On the JavaScript thread: whether it keeps the event loop alive.
  void Unref(napi_env env) const;
  void Ref(napi_env env) const;

 private:
  void GiveUp(napi_threadsafe_function_release_mode mode);

  napi_threadsafe_function function = nullptr;
  std::shared_ptr<std::atomic<bool>> alive;
};

}  // namespace tindral
