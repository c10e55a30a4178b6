// State kept per JavaScript environment (main thread or Worker), installed as
// the environment's instance data so that every environment has its own.
#pragma once

#include <napi.h>

#include <unordered_set>

#include "../engine/method_binding.h"
#include "../snapshots/context_wrap.h"

namespace tindral {

class ContextWrap;
class EngineWrap;

struct ModuleData {
  // Through which contextSave and stateSave create UnicornContext objects.
  Napi::FunctionReference contextConstructor;
  // Taken from the global object at load time, for recognising shared
  // buffers: SharedArrayBuffer.prototype.byteLength's getter, and Uint8Array.
  Napi::FunctionReference sharedByteLength;
  Napi::FunctionReference uint8Array;
  // Buffer.allocUnsafe, through which small copies of guest memory come
  // from the runtime's Buffer pool.
  Napi::FunctionReference allocUnsafe;
  // ArrayBuffer.prototype.resizable's getter, where the runtime has one.
  Napi::FunctionReference resizable;
  // worker_threads.markAsUntransferable, when the package's entry point
  // handed it over at load time.
  Napi::FunctionReference markAsUntransferable;
  // Compiled once per environment: the factories of the functions through
  // which batched hook events reach callbacks, one per argument shape
  // (code, block, memory).
  Napi::FunctionReference eventPumpFactories[3];
  // Compiled the first time it is needed: makes an array of its arguments
  // (NewArrayOf, errors.h).
  Napi::FunctionReference arrayOf;
  // A native function that does nothing: calling it tells whether the
  // environment can still run JavaScript.
  Napi::FunctionReference probe;
  // The live native objects of each class and their last receiver
  // (method_binding.h), kept by their constructors and destructors.
  Receivers<EngineWrap> engines;
  Receivers<ContextWrap> contexts;
  // Freed contexts' allocations. Declared after `contexts`, so destroyed
  // before it; every context is finalised before the instance data.
  ContextPool contextPool;
  // The ContextWrap the constructor made last (ContextWrap::TakeConstructed).
  ContextWrap* lastConstructedContext = nullptr;
  // The process's main thread, as the package's entry point says; false
  // (a Worker, whose synchronous runs watch for its termination) when the
  // module was loaded without it.
  bool mainThread = false;
  // Engines with a pending asynchronous run, stopped when the process or
  // Worker exits.
  std::unordered_set<EngineWrap*> runningEngines;
  Napi::FunctionReference exitListener;
  void AddRunning(Napi::Env env, EngineWrap* engine);
  void RemoveRunning(Napi::Env env, EngineWrap* engine);
};

ModuleData& GetModuleData(napi_env env);

}  // namespace tindral
