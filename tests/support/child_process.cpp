/*
 * Starts a program with fork and exec, then drives it through descriptors held by the parent. The
 * constructor reports failure only by leaving pid_ non-positive. Output gathers in buffered_, from
 * which readLine cuts lines, and readUntil is built on readLine. status_ is set once the process
 * has been reaped; from then on signal, wait and the destructor leave pid_ alone, because the
 * system may give that number to another process.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace zan::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". Parts of a millisecond are
// dropped, so 0.9 ms left gives 0 and poll only checks.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return;
    char errTemplate[] = "/tmp/zan-child-stderr-XXXXXX";
    int errFd = mkstemp(errTemplate);
    if (errFd < 0) return;
    errPath_ = errTemplate;

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // Close-on-exec removes the original pipe ends in the new program; the copies dup2 makes on 0,
    // 1 and 2 stay open. Otherwise the child would hold the write end of its own input and never
    // see it end.
    if (options.stdinPath.empty() && pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (options.stdoutPath.empty() && pipe2(outPipe, O_CLOEXEC) != 0) return;

    // Built before fork, since allocating in the child is not async-signal-safe. The pointers
    // borrow from argv, and execvp needs the closing null.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        int in = options.stdinPath.empty() ? inPipe[0]
                                           : open(options.stdinPath.c_str(), O_RDWR | O_NOCTTY);
        int out = options.stdoutPath.empty() ? outPipe[1]
                                             : open(options.stdoutPath.c_str(), O_RDWR | O_NOCTTY);
        if (in < 0 || out < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errFd, 2);
        setpgid(0, 0);  // a signal to the test's group does not reach it, nor the other way
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(126);
        execvp(args[0], args.data());
        // The fork has succeeded by now, so started() is true even when exec fails; the test
        // learns of it from wait(), as 127, or 126 when the setup before exec failed.
        _exit(127);
    }
    close(errFd);
    // While the parent kept the child's write end open, reading out_ would never reach the end.
    // With a path in the options the descriptors stay -1, and so do in_ or out_.
    if (inPipe[0] >= 0) close(inPipe[0]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (pid_ < 0) {
        closeStdin();
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
}

// Kills and reaps a process that wait() has not yet reaped, so no zombie stays behind. The error
// file goes last; errorOutput() has nothing to read after that.
ChildProcess::~ChildProcess() {
    closeStdin();
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (out_ >= 0) close(out_);
    if (!errPath_.empty()) unlink(errPath_.c_str());
}

bool ChildProcess::writeLine(const std::string& line) {
    if (in_ < 0) return false;
    std::string text = line + "\n";
    std::size_t done = 0;
    // A pipe may take only part of the text, so each round goes on from done.
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Looks in buffered_ first, so lines already read come back even with a zero timeout or after the
// end. A chunk "a\nb\nc" gives "a", then "b", while "c" stays buffered until its newline arrives.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0 || outEnded_) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outEnded_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

// One deadline covers the whole search, each readLine getting only what is left. Lines passed over
// are consumed and survive only in `seen`.
std::optional<std::string> ChildProcess::readUntil(const std::string& needle,
                                                   std::chrono::milliseconds timeout,
                                                   std::string* seen) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (seen) *seen += *line + "\n";
        if (line->find(needle) != std::string::npos) return line;
    }
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // Exit status 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            // Remembered, so this call returns nothing but a later wait() returns 137 at once.
            status_ = 128 + SIGKILL;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ChildProcess::errorOutput() const {
    std::ifstream in(errPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ChildProcess::onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory: "/bin::/opt" tries /bin, then ".", then
        // /opt.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace zan::test
