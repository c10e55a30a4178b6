// The parts of an asynchronous run that outlive the call of emuStartAsync:
// the promise and the reference that keeps the engine alive until it has
// settled (JavaScript thread), and the link through which others learn
// that the run thread has left the engine.
#pragma once

#include <napi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tindral {

struct AsyncRun {
  napi_deferred deferred = nullptr;
  // The run keeps its Unicorn object (and so the engine) alive until the
  // promise has settled, whatever the script does with it meanwhile.
  Napi::ObjectReference engineObject;
};

// Shared by the engine and its run thread, so that it outlives whichever
// lets go last.
class RunThreadLink {
 public:
  // JavaScript thread, before the run thread starts.
  void Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    inside_ = true;
  }
  // Run thread, as the last thing it does with the engine.
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    inside_ = false;
    left_.notify_all();
  }
  bool Inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  // True once the run thread has left (false when `patience` ran out).
  bool WaitUntilLeft(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (patience == std::chrono::milliseconds::max()) {
      left_.wait(lock, [this] { return !inside_; });
      return true;
    }
    return left_.wait_for(lock, patience, [this] { return !inside_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool inside_ = false;
};

}  // namespace tindral
