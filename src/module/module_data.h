// State kept per JavaScript environment (main thread or Worker), installed as
// the environment's instance data so that every environment has its own.
#pragma once

#include <napi.h>

namespace tindral {

struct ModuleData {
  // Through which contextSave and stateSave create UnicornContext objects.
  Napi::FunctionReference contextConstructor;
  // Taken from the global object at load time, for recognising shared
  // buffers: SharedArrayBuffer.prototype.byteLength's getter, and Uint8Array.
  Napi::FunctionReference sharedByteLength;
  Napi::FunctionReference uint8Array;
  // worker_threads.markAsUntransferable, when the package's entry point
  // handed it over at load time.
  Napi::FunctionReference markAsUntransferable;
};

ModuleData& GetModuleData(napi_env env);

}  // namespace tindral
