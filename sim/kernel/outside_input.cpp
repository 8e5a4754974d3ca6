/*
 * Queues actions under a mutex and raises a flag that wakes the waiting device, which takes the
 * whole batch at once.
 */
#include "sim/kernel/outside_input.h"

namespace zan::sim {

void OutsideInput::post(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
    pending_.store(true, std::memory_order_release);
    arrived_.notify_all();
}

void OutsideInput::requestStop() {
    stop_ = true;
    // Taking the mutex before notifying keeps the wake-up from falling between a waiter's test of
    // the flags and its sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    arrived_.notify_all();
}

std::vector<std::function<void()>> OutsideInput::take() {
    std::vector<std::function<void()>> actions;
    std::lock_guard<std::mutex> lock(mutex_);
    actions.swap(actions_);
    pending_.store(false, std::memory_order_release);
    return actions;
}

bool OutsideInput::waitFor(std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return pending_.load() || stop_.load(); });
}

}  // namespace zan::sim
