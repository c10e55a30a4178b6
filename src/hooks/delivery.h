// The JavaScript-thread half of hooks: the call-into-JavaScript steps of the
// hooks' thread-safe functions, which turn queued events into callback calls.
// A null environment means the item is discarded (the environment is
// shutting down, or the function was aborted).
#pragma once

#include <napi.h>

#include <cstdint>

#include "thread_safe_callback.h"

namespace tindral {

// Drains the event queue of the HookEntry that is its context (its data is
// null, or a run's completion marker).
void DeliverEvents(napi_env env, napi_value callback, void* context, void* data);
// Of the entry's resume function: brings back a drain that used up its turn.
void DeliverResume(napi_env env, napi_value callback, void* context, void* data);
// Context: the owning EngineWrap. Watched addresses of trace rings.
void DeliverCodeEvent(napi_env env, napi_value callback, void* context, void* data);

// Emulator thread: posts a code event for `address` to `target` without
// blocking; the event is dropped when the post fails.
void PostCodeEvent(const ThreadSafeCallback& target, uint64_t address, uint32_t size, uint64_t sequence);

}  // namespace tindral
