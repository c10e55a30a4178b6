#include "run_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tindral {

namespace {

// How long an idle thread waits for another run before it ends.
constexpr std::chrono::seconds kIdleLifetime{10};

class RunThreads {
 public:
  void Start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every idle thread takes one job: start another one unless an idle
    // thread is left for this job.
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread(&RunThreads::Loop, this).detach();
    } catch (...) {
      jobs_.pop_back();
      throw;
    }
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        idle_++;
        const bool woken = wake_.wait_for(lock, kIdleLifetime, [this] { return !jobs_.empty(); });
        idle_--;
        if (!woken) return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever the job holds goes before the thread waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

// Never destroyed: its threads may be waiting (or running a guest that an
// exiting process no longer waits for) when the process exits.
RunThreads& TheRunThreads() {
  static RunThreads* threads = new RunThreads();
  return *threads;
}

}  // namespace

void StartOnRunThread(std::function<void()> job) { TheRunThreads().Start(std::move(job)); }

}  // namespace tindral
