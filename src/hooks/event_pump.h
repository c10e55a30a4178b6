// The JavaScript function through which batched hook events reach a hook's
// callback.
#pragma once

#include <napi.h>

#include <memory>

#include "event_queue.h"
#include "hook_entry.h"

namespace tindral {

// A function `(start, count)` that calls `callback` for records start to
// count - 1 of `stage` with the arguments of a hook of `kind`, stopping
// early once the stage says the hook was deleted. Null (with nothing
// pending) when the runtime cannot make one, e.g. where memory outside its
// heap cannot back an ArrayBuffer; the caller then calls the callback
// itself, once per record.
napi_value CreateEventPump(napi_env env, HookKind kind, napi_value callback,
                           std::shared_ptr<EventStage>& stage);

}  // namespace tindral
