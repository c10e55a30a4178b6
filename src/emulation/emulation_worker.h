// EmulationWorker: one asynchronous run on a worker-pool thread, settled
// through a promise on the JavaScript thread.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <string>

#include "../engine/engine_wrap.h"

namespace tindral {

class EmulationWorker : public Napi::AsyncWorker {
 public:
  EmulationWorker(Napi::Env env, EngineWrap* engine, Napi::Object engineObject, const RunRequest& run);

  Napi::Promise Promise() const { return deferred.Promise(); }

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  void Complete(std::string failure);

  Napi::Promise::Deferred deferred;
  EngineWrap* engine;
  RunRequest run;
  uc_err result = UC_ERR_OK;
  // The run keeps its Unicorn object (and so the engine) alive until it has
  // completed, whatever the script does with it meanwhile.
  Napi::ObjectReference engineObject;
};

}  // namespace tindral
