// Held callbacks: the guest waits at the event while the callback runs. On
// the JavaScript thread (a synchronous run, or a script's own call into the
// library that reaches a device) the callback is called right there; from a
// run thread the call is posted to the hook's thread-safe function and the
// run thread waits until the JavaScript thread has run it. Inside the
// callback registers and memory may be used; emuStop, or a breakpoint added,
// takes effect as the hook returns, where the library stops when a hook
// calls uc_emu_stop.
#pragma once

#include <napi.h>
#include <unicorn/unicorn.h>

#include "held_wait.h"

namespace tindral {

struct HookEntry;
class RunControl;

// Runs the callback of `entry` for `args` while the guest waits; returns its
// result (the default result when the callback did not run or threw).
HeldResult HoldGuest(uc_engine* uc, HookEntry* entry, const HeldArgs& args);

// The call-into-JavaScript step of a held hook's thread-safe function (its
// context is the HookEntry). Once it has run the call, the JavaScript thread
// stays a little for the next one of the run (RunControl::OfferCall).
void DeliverHeld(napi_env env, napi_value callback, void* context, void* data);

// A call offered for the JavaScript thread that never took it (the run is
// being torn down): its guest is let go and the call freed.
void DiscardOfferedCall(RunControl& control);

}  // namespace tindral
