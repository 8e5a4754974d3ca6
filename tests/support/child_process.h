// A program run by a test in a process of its own: standard input and output as pipes (or
// files such as a terminal), standard error kept in a file, every wait bounded in wall time,
// and the process killed when the test lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zan::test {

class ChildProcess {
  public:
    struct Options {
        std::string stdinPath;   // empty: a pipe the test writes
        std::string stdoutPath;  // empty: a pipe the test reads
        std::string workingDir;  // empty: the test's own
    };
    // argv[0] is the program (a path, or a name looked up on PATH).
    explicit ChildProcess(const std::vector<std::string>& argv, const Options& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool writeLine(const std::string& line);
    void closeStdin();
    // The next line of standard output without its line break; nothing when the output ended
    // or the time ran out.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Lines until one contains `needle` (that one included); nothing on time-out or end.
    std::optional<std::string> readUntil(const std::string& needle,
                                         std::chrono::milliseconds timeout,
                                         std::string* seen = nullptr);

    void signal(int sig);
    // The exit status (128 + signal number when killed by a signal); nothing when the time ran
    // out, in which case the process is killed.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // What the process wrote to standard error so far.
    std::string errorOutput() const;

    // True when `program` is found on PATH.
    static bool onPath(const std::string& program);

  private:
    pid_t pid_ = -1;
    int in_ = -1;   // write end of the child's standard input
    int out_ = -1;  // read end of the child's standard output
    std::string buffered_;
    bool outEnded_ = false;
    std::string errPath_;
    std::optional<int> status_;
};

}  // namespace zan::test
