#include "run_completion.h"

#include "../engine/engine_wrap.h"

namespace tindral {

void ArriveAtCompletion(napi_env env, void* marker) {
  auto* completion = static_cast<RunCompletion*>(marker);
  if (--completion->remaining > 0) return;
  EngineWrap* engine = completion->engine;
  delete completion;
  // Without an environment the engine is being torn down with it.
  if (env != nullptr) engine->SettleAsyncRun(env);
}

}  // namespace tindral
