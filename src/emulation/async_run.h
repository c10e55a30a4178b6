// The parts of an asynchronous run that outlive the call of emuStartAsync:
// the promise and the reference that keeps the engine alive until it has
// settled (JavaScript thread), and the link through which others learn
// that the run thread has left the engine.
#pragma once

#include <napi.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

namespace tindral {

struct AsyncRun {
  napi_deferred deferred = nullptr;
  // The run keeps its Unicorn object (and so the engine) alive until the
  // promise has settled, whatever the script does with it meanwhile.
  Napi::ObjectReference engineObject;
};

// Shared by the engine and its run threads, so that it outlives whichever
// lets go last. It counts the threads still in the engine: the thread of a
// run that has settled may not have left yet (it posts the signal of its
// end, then leaves) when the next run's thread enters.
class RunThreadLink {
 public:
  // JavaScript thread, before a run thread starts.
  void Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    inside_++;
  }
  // Run thread, as the last thing it does with the engine.
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    inside_--;
    if (inside_ == 0) left_.notify_all();
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_ != 0;
  }
  // True once every run thread has left (false when `patience` ran out).
  bool WaitUntilLeft(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (patience == std::chrono::milliseconds::max()) {
      left_.wait(lock, [this] { return inside_ == 0; });
      return true;
    }
    return left_.wait_for(lock, patience, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  uint32_t inside_ = 0;
};

}  // namespace tindral
