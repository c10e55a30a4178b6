// The end of an asynchronous run. Its promise settles only once every hook
// has delivered the events the run queued: a marker goes through each hook's
// queue behind them, and the last marker to arrive settles the promise.
#pragma once

#include <napi.h>

#include <cstdint>

#include "../hooks/posted_item.h"

namespace tindral {

class EngineWrap;

// Holds no reference of the runtime's: a marker discarded with its
// environment is simply freed.
struct RunCompletion : PostedItem {
  explicit RunCompletion(EngineWrap* engine) : engine(engine) { kind = PostedKind::RunCompletion; }

  EngineWrap* engine;
  uint32_t remaining = 0;
};

// The JavaScript-side step of a marker; a null environment means the marker
// was discarded (the environment is shutting down).
void ArriveAtCompletion(napi_env env, void* marker);

}  // namespace tindral
