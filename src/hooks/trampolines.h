// The native functions registered with the library for each class of hook
// type, and the JavaScript-side steps that turn their events into callback
// calls. Trampolines run on the emulator thread, never call JavaScript (but
// for interrupts during a synchronous run, where they are on the JavaScript
// thread already) and never throw.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include <cstdint>

#include "hook_entry.h"

namespace tindral {

void onCodeHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onBlockHook(uc_engine* uc, uint64_t address, uint32_t size, void* userData);
void onMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                  void* userData);
bool onInvalidMemoryHook(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* userData);
void onInterruptHook(uc_engine* uc, uint32_t intno, void* userData);
void onInstructionHook(uc_engine* uc, void* userData);

// JavaScript-side steps (thread-safe function call-into-JavaScript
// callbacks); a null environment means the item is discarded.
// DeliverEvents drains the event queue of the HookEntry that is its context
// (its data is null, or a run's completion marker); DeliverResume, of the
// entry's resume function, brings such a drain back.
void DeliverEvents(napi_env env, napi_value callback, void* context, void* data);
void DeliverResume(napi_env env, napi_value callback, void* context, void* data);
// Context: the owning EngineWrap. DeliverCodeEvent serves trace rings.
void DeliverCodeEvent(napi_env env, napi_value callback, void* context, void* data);
void DeliverInterrupt(napi_env env, napi_value callback, void* context, void* data);

// Heartbeats of asynchronous runs: a delivery that finds the environment
// unable to run JavaScript ends the run.
void DeliverHeartbeat(napi_env env, napi_value callback, void* context, void* data);

// Whether the environment can still call into JavaScript (it cannot once it
// is shutting down).
bool CanRunJavaScript(napi_env env);

// Posts a code event for `address` to `target` without blocking; the event
// is dropped when the post fails.
void PostCodeEvent(const ThreadSafeCallback& target, uint64_t address, uint32_t size,
                   uint64_t sequence);

}  // namespace tindral
