// Runs a piece of a test in a forked copy of the test process, so that a crash, an abort or a
// hang in it is reported as that piece's result instead of ending the whole test.
//
// Fork only from a process that has created no simulated device yet: the child then starts
// with the single thread that called, and nothing of an earlier device lingers in it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zan::test {

struct ForkedResult {
    enum class End { Exited, Signalled, TimedOut, NotStarted };
    End end = End::NotStarted;
    int code = 0;        // exit status, or the signal number
    std::string output;  // what the body returned (complete only when it exited normally)

    bool clean() const { return end == End::Exited && code == 0; }
    std::string describe() const;
};

// Runs body in a child process and gives back the text it returns. The child is killed when it
// runs longer than `limit` in wall time.
ForkedResult runForked(const std::function<std::string()>& body,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zan::test
