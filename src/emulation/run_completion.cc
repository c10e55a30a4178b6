#include "run_completion.h"

#include "../engine/engine_wrap.h"
#include "../engine/errors.h"
#include "../hooks/hook_entry.h"
#include "../hooks/trace_ring.h"
#include "../module/module_data.h"

namespace tindral {

namespace {

void Settle(napi_env env, RunCompletion* completion) {
  // Cleared first, so the promise's reactions see the engine as not running.
  completion->engine->running.exchange(false);
  completion->engine->moduleData->RemoveRunning(Napi::Env(env), completion->engine);
  try {
    Napi::Env scope(env);
    if (!completion->failure.empty()) {
      completion->deferred.Reject(Napi::Error::New(scope, completion->failure).Value());
    } else if (completion->result != UC_ERR_OK) {
      completion->deferred.Reject(
          Napi::Error::New(scope, EngineErrorMessage("Emulation failed", completion->result)).Value());
    } else {
      completion->deferred.Resolve(scope.Undefined());
    }
  } catch (const Napi::Error&) {
    // The environment is shutting down: nobody is left to see the outcome.
  }
  completion->engineObject.Reset();
  delete completion;
}

}  // namespace

void CompleteRun(napi_env env, RunCompletion* completion) {
  EngineWrap* engine = completion->engine;
  // One extra count while posting, dropped by the arrival below.
  completion->remaining = 1;
  for (auto& entry : engine->hooks) {
    const ThreadSafeCallback& target = entry.second->threadSafeFunction;
    if (target.Held() && target.Post(completion, napi_tsfn_nonblocking) == napi_ok) {
      completion->remaining++;
    }
  }
  for (auto& trace : engine->sabHooks) {
    const ThreadSafeCallback& target = trace.second->threadSafeFunction;
    if (target.Held() && target.Post(completion, napi_tsfn_nonblocking) == napi_ok) {
      completion->remaining++;
    }
  }
  ArriveAtCompletion(env, completion);
}

void ArriveAtCompletion(napi_env env, void* marker) {
  auto* completion = static_cast<RunCompletion*>(marker);
  if (--completion->remaining > 0) return;
  if (env != nullptr) {
    Settle(env, completion);
    return;
  }
  // No environment to settle in or to release references with.
  completion->engineObject.SuppressDestruct();
  delete completion;
}

}  // namespace tindral
