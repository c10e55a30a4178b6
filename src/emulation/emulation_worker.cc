/*
 * Runs the guest once on a worker-pool thread: Execute stores the result there, then OnOK or
 * OnError, back on the JavaScript thread, passes it through Complete towards the promise.
 */
#include "emulation_worker.h"

#include "run_completion.h"

namespace tindral {

EmulationWorker::EmulationWorker(Napi::Env env, EngineWrap* engine, Napi::Object object,
                                 const RunRequest& run)
    : Napi::AsyncWorker(env),
      deferred(Napi::Promise::Deferred::New(env)),
      engine(engine),
      run(run),
      engineObject(Napi::Persistent(object)) {}

void EmulationWorker::Execute() {
  engine->workerInside.store(true);
  result = engine->RunGuest(run);
  // From here on the JavaScript thread may reach the engine again.
  engine->guestExecuting.store(false, std::memory_order_release);
  engine->workerInside.store(false, std::memory_order_release);
}

void EmulationWorker::Complete(std::string failure) {
  // Takes over the reference that keeps the engine alive, since the worker is deleted once its
  // callback returns.
  auto* completion = new RunCompletion(engine, deferred, std::move(engineObject));
  // Read without a lock, as Execute has finished by now.
  completion->result = result;
  completion->failure = std::move(failure);
  CompleteRun(Env(), completion);
}

void EmulationWorker::OnOK() { Complete(std::string()); }

void EmulationWorker::OnError(const Napi::Error& error) { Complete(error.Message()); }

}  // namespace tindral
