// Wall-clock cost of the simulated kernel: an event ping-pong and a TickCountMs busy-wait.
#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/kernel.h"

using namespace zan::sim;

namespace {

double wallSeconds(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    {
        // Two threads ping-pong an event 1000 times per virtual second for one virtual second.
        Device& dev = Device::create();
        // The thread lambdas capture nothing, so the handles need static storage for all three of
        // them to share.
        static HANDLE ping = nullptr;
        static HANDLE pong = nullptr;
        ThreadId setup = dev.kernel().spawn("setup", [] {
            ping = EventCreate();
            pong = EventCreate();
        });
        // The handles must exist before either side of the ping-pong uses them, so the set-up
        // thread is run to its end first.
        dev.kernel().runUntilFinished(setup, kSecond);
        // Each round sleeps 1 ms before setting the event, so 1000 rounds need at least 1000 ms of
        // virtual time however cheap the switches are.
        ThreadId a = dev.kernel().spawn("ping", [] {
            for (int i = 0; i < 1000; ++i) {
                SleepMs(1);
                EventModify(ping, EVENT_SET);
                WaitForEvent(pong, WAIT_FOREVER);
            }
        });
        dev.kernel().spawn("pong", [] {
            for (int i = 0; i < 1000; ++i) {
                WaitForEvent(ping, WAIT_FOREVER);
                EventModify(pong, EVENT_SET);
            }
        });
        auto start = std::chrono::steady_clock::now();
        // Waiting for this thread alone is enough: its last wait returns only once the other side
        // has answered. The 10 s limit bounds a run in which a wake-up goes missing.
        RunResult r = dev.kernel().runUntilFinished(a, 10 * kSecond);
        std::printf("event ping-pong: 1000 round trips, %.3f virtual s, %.3f s wall (%s)\n",
                    static_cast<double>(r.at) / kSecond, wallSeconds(start), toString(r.end));
    }
    {
        Device& dev = Device::create();
        ThreadId spinner = dev.kernel().spawn("spinner", [] {
            DWORD start = TickCountMs();
            // The unsigned difference stays right if the tick count wraps between the two reads.
            // The empty body makes the TickCountMs calls the loop's only work.
            while (TickCountMs() - start < 10000) {
            }
        });
        auto start = std::chrono::steady_clock::now();
        RunResult r = dev.kernel().runUntilFinished(spinner, 20 * kSecond);
        // Read once, so that the seconds and the ratio printed below come from the same
        // measurement.
        double wall = wallSeconds(start);
        std::printf("TickCountMs busy-wait: %.3f virtual s in %.3f s wall = %.2f virtual s per "
                    "wall s (%s)\n",
                    static_cast<double>(r.at) / kSecond, wall,
                    static_cast<double>(r.at) / kSecond / wall, toString(r.end));
    }
    return 0;
}
