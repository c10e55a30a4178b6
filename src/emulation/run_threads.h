// The threads asynchronous runs execute on: owned by the module, shared by
// every engine and environment of the process, and never the runtime's
// worker pool (a run is long, CPU-bound work that would hold up file system,
// DNS and crypto work queued behind it). A run takes an idle thread or
// starts a new one, so no run ever waits for another run to end; a thread
// left idle for a while ends.
#pragma once

#include <functional>

namespace tindral {

// Runs `job` on a run thread. Throws std::system_error when no thread can
// be started (the job is then dropped).
void StartOnRunThread(std::function<void()> job);

}  // namespace tindral
