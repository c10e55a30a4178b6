// The end of an asynchronous run. Its promise settles only once every hook
// has delivered the events the run queued: a marker goes through each hook's
// queue behind them, and the last marker to arrive settles the promise.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "../hooks/posted_item.h"

namespace tindral {

class EngineWrap;

struct RunCompletion : PostedItem {
  RunCompletion(EngineWrap* engine, Napi::Promise::Deferred deferred, Napi::ObjectReference engineObject)
      : engine(engine), deferred(deferred), engineObject(std::move(engineObject)) {
    kind = PostedKind::RunCompletion;
  }

  EngineWrap* engine;
  Napi::Promise::Deferred deferred;
  // Keeps the engine alive until the promise has settled.
  Napi::ObjectReference engineObject;
  uc_err result = UC_ERR_OK;
  std::string failure;  // set when the run ended with a native exception
  uint32_t remaining = 0;
};

// On the JavaScript thread, once the run has returned. Takes ownership.
void CompleteRun(napi_env env, RunCompletion* completion);

// The JavaScript-side step of a marker; a null environment means the marker
// was discarded (the environment is shutting down).
void ArriveAtCompletion(napi_env env, void* marker);

}  // namespace tindral
