// What the emulator thread waits on while a callback that holds the guest
// runs on the JavaScript thread. Shared by the waiting trampoline, the queued
// call and the run controller, which lets the guest go when the run is
// abandoned (the environment is shutting down and the call will never be
// delivered, or is being delivered right now).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tindral {

struct HeldWait {
  uint32_t intno = 0;
  std::mutex mutex;
  std::condition_variable wakeup;
  bool done = false;
  // The environment could not run the callback (it is shutting down).
  bool abandoned = false;

  // Idempotent: the first release decides.
  void Release(bool abandon) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    abandoned = abandon;
    done = true;
    // Woken while the lock is held, so the waiter cannot return (and free
    // this) before the wake-up has finished with the condition variable.
    wakeup.notify_one();
  }

  bool Released() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }

  // Emulator thread: until released; true when the run was abandoned.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    wakeup.wait(lock, [this] { return done; });
    return abandoned;
  }
};

}  // namespace tindral
