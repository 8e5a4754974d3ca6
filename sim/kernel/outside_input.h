// What host threads other than the device's hand to the device: actions to run at the current
// virtual time, and requests to stop the run. Both may come from any host thread; the device's
// thread looks at the two flags on every platform call, so they are atomics read without the
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace zan::sim {

class OutsideInput {
  public:
    // Thread safe.
    void post(std::function<void()> action);
    void requestStop();

    // A run starts with no stop request.
    void clearStop() { stop_ = false; }
    bool stopRequested() const { return stop_.load(); }
    // Whether actions were posted and not yet taken, ordered after the posting thread's writes.
    bool posted() const { return pending_.load(std::memory_order_acquire); }
    // Either a posted action or a stop request: the check every platform call makes.
    bool any() const {
        return pending_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed);
    }

    // The actions posted so far, in order; the queue is empty afterwards.
    std::vector<std::function<void()>> take();
    // Waits up to `limit` of wall time for an action or a stop request; true when one is there.
    bool waitFor(std::chrono::nanoseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::function<void()>> actions_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace zan::sim
