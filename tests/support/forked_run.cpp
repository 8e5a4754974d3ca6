/*
 * Forks, runs the body in the child and carries its text back through a pipe, while the parent
 * reads against a deadline and then turns the wait status into a result. Reading goes on while the
 * child runs, so a text larger than the pipe's capacity does not block it.
 */
#include "tests/support/forked_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zan::test {

namespace {

using Clock = std::chrono::steady_clock;

// Gives up silently on a write error; the parent then has only the part that got through.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string ForkedResult::describe() const {
    switch (end) {
        case End::Exited:
            return "exited with status " + std::to_string(code);
        case End::Signalled:
            return std::string("killed by signal ") + std::to_string(code) + " (" +
                   strsignal(code) + ")";
        case End::TimedOut:
            return "did not end in time (killed)";
        case End::NotStarted:
            break;
    }
    return "could not be started";
}

ForkedResult runForked(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
    ForkedResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    // Text still buffered in stdio would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return result;
    }
    if (pid == 0) {
        close(pipeFds[0]);
        std::string text = body();
        writeAll(pipeFds[1], text);
        // _exit does not flush stdio, so what the body printed has to be flushed first.
        std::fflush(nullptr);
        // No destructors: the simulated device's threads may still be parked in it.
        _exit(0);
    }
    // The read below reports the end only once no write end is open, this process's copy included.
    close(pipeFds[1]);
    const Clock::time_point deadline = Clock::now() + limit;
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p = {pipeFds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that ran out goes back to the deadline check, which alone decides on a time-out.
        if (ready <= 0) continue;
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    // Must come before waitpid, which would otherwise block on a hanging child.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first, because the SIGKILL sent above would otherwise be reported as Signalled with
    // code 9.
    if (timedOut) {
        result.end = ForkedResult::End::TimedOut;
    } else if (WIFSIGNALED(status)) {
        result.end = ForkedResult::End::Signalled;
        result.code = WTERMSIG(status);
    } else {
        result.end = ForkedResult::End::Exited;
        result.code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace zan::test
