/*
 * Boots a board, runs one program on it and turns the outcome into an exit code. runApplication
 * first checks that there is an entry, then reads, checks and boots the board, and only then
 * spawns the main thread and drives the kernel until that thread finishes or the run stops. What
 * the thread's body leaves in captured locals, its exit code and the list of threads still
 * running, is judged after the kernel returns.
 */
#include "ceapp/app_runner.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/kernel.h"
#include "sim/wide.h"

namespace zan::ceapp {

namespace {

// The program's arguments in both forms, alive for the whole run.
class Arguments {
  public:
    Arguments(int argc, char** argv) {
        for (int i = 0; i < argc; ++i) {
            narrow_.emplace_back(argv[i]);
            wide_.push_back(sim::toWide(argv[i]));
        }
        // Pointers are taken only once both string lists are complete: a growing vector moves its
        // strings, and the characters of a short string move with it.
        for (auto& s : narrow_) narrowPointers_.push_back(s.data());
        // The closing null stands at argv[argc], as C programs expect, and is not part of count().
        narrowPointers_.push_back(nullptr);
        // The cast relies on wchar_t being 16 bits wide, like the elements of the u16string.
        for (auto& s : wide_) widePointers_.push_back(reinterpret_cast<wchar_t*>(s.data()));
        widePointers_.push_back(nullptr);
        // As the system hands WinMain its command line: the arguments after the program's
        // name, separated by blanks.
        for (std::size_t i = 1; i < wide_.size(); ++i) {
            // "prog a b" becomes "a b"; with no arguments the line is empty but still a valid,
            // terminated text.
            if (i > 1) line_ += u' ';
            line_ += wide_[i];
        }
    }
    int count() const { return static_cast<int>(narrow_.size()); }
    char** narrow() { return narrowPointers_.data(); }
    wchar_t** wide() { return widePointers_.data(); }
    wchar_t* line() { return reinterpret_cast<wchar_t*>(line_.data()); }

  private:
    std::vector<std::string> narrow_;
    std::vector<std::u16string> wide_;
    std::vector<char*> narrowPointers_;
    std::vector<wchar_t*> widePointers_;
    std::u16string line_;
};

// Every unfinished thread of the process but one, each with what it does and waits on.
std::string describeProcess(const sim::Kernel& kernel, const std::string& process,
                            sim::ThreadId except) {
    std::string text;
    for (sim::ThreadId t : kernel.threads()) {
        // Passing -1 as except leaves no thread out; the report of an unfinished run uses it that
        // way.
        if (t != except && !kernel.finished(t) && kernel.processOf(t) == process) {
            text += kernel.describeThread(t);
        }
    }
    return text;
}

int callEntry(const ApplicationEntry& entry, Arguments& args) {
    if (entry.narrow) return entry.narrow(args.count(), args.narrow());
    if (entry.wide) return entry.wide(args.count(), args.wide());
    if (entry.commandLine) return entry.commandLine(args.line());
    // Reached when the other three are null, so it depends on runApplication having refused an
    // entry with no form set.
    return entry.noArguments();
}

}  // namespace

RunOptions optionsFromEnvironment(RunOptions built) {
    // A variable that is set but empty counts as unset and keeps the built-in value.
    if (const char* board = std::getenv("ZAN_CE_BOARD"); board && *board) built.board = board;
    if (const char* limit = std::getenv("ZAN_CE_LIMIT_S"); limit && *limit) {
        char* end = nullptr;
        unsigned long long seconds = std::strtoull(limit, &end, 10);
        // The whole text must be a number above zero: "90" sets 90 virtual seconds, while "90s"
        // and "0" leave the limit as it was.
        if (end && *end == '\0' && seconds > 0) built.limit = sim::Nanos(seconds) * sim::kSecond;
    }
    // Looks at the first character only, and can switch the echo on but not off.
    if (const char* debug = std::getenv("ZAN_CE_DEBUG"); debug && *debug == '1') {
        built.echoDebug = true;
    }
    return built;
}

int runApplication(const RunOptions& options, const ApplicationEntry& entry, int argc,
                   char** argv) {
    const char* who = options.name.c_str();
    if (!entry.narrow && !entry.wide && !entry.noArguments && !entry.commandLine) {
        std::fprintf(stderr, "%s: the program has no entry function\n", who);
        return kRunBoardFailed;
    }
    std::string source = options.board.empty() ? "default board" : options.board;
    nlohmann::json board;
    sim::BootResult boot;
    sim::Device* device = nullptr;
    // Reading, checking, creating and booting share one handler, so an exception from whichever
    // step fails is reported with the board's name and gives kRunBoardFailed.
    try {
        board = options.board.empty() ? sim::defaultBoardJson() : sim::readBoardFile(options.board);
        sim::checkBoard(board);
        sim::DeviceOptions base;
        base.echoDebug = options.echoDebug;
        device = &sim::Device::create(sim::boardOptions(board, base));
        boot = sim::bootBoard(*device, board);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", who, source.c_str(), e.what());
        return kRunBoardFailed;
    }
    // A boot can also stop without an exception; its own report then says where it stood.
    if (!boot.finished()) {
        std::fprintf(stderr, "%s: %s did not boot (%s)\n%s", who, source.c_str(),
                     sim::toString(boot.run.end), boot.run.report.c_str());
        return kRunBoardFailed;
    }
    for (const auto& card : boot.cards) {
        // A card that did not start is only a warning: the program still runs and sees the failure
        // through its own calls.
        if (card.handle == 0) {
            std::fprintf(stderr, "%s: warning: card '%s' failed to start: %s\n", who,
                         card.name.c_str(), device->devices().lastFailure().c_str());
        }
    }

    sim::Kernel& kernel = device->kernel();
    const std::string process = options.name + ".exe";
    Arguments args(argc, argv);
    int exitCode = 0;
    std::string threadsLeft;  // the program's threads still running when its entry returned
    sim::ThreadId id = -1;
    // The body captures by reference, so these locals must outlive the run. It needs id as well,
    // which is known only once spawn has returned, to leave the main thread out of threadsLeft.
    id = kernel.spawn(
        options.name + " main",
        [&] {
            exitCode = callEntry(entry, args);
            // Must come before processExit, which ends the other threads and would leave nothing
            // to list.
            threadsLeft = describeProcess(kernel, process, id);
            // The process ends: what it left open gets the exit notification and is closed,
            // and its other threads end with it, as on the device.
            device->devices().processExit(process);
        },
        sim::kDefaultPriority, process);
    sim::RunResult run = kernel.runUntilFinished(id, options.limit);
    // Brings out the program's buffered output before the runner's own messages on stderr.
    std::fflush(stdout);
    // Tested first because exitCode is still 0 when the entry never returned, which would
    // otherwise pass for success.
    if (run.end != sim::RunEnd::Finished) {
        std::fprintf(stderr,
                     "%s: the program did not finish: %s at %.6f s of virtual time\n"
                     "its threads:\n%severy thread of the device:\n%s",
                     who, sim::toString(run.end), static_cast<double>(run.at) / sim::kSecond,
                     describeProcess(kernel, process, -1).c_str(), run.report.c_str());
        return kRunTimedOut;
    }
    // Outranks the program's own code: a program that returns 0 with a thread still running ends
    // with 123.
    if (!threadsLeft.empty()) {
        std::fprintf(stderr,
                     "%s: the program returned %d while threads of its own still ran; they end "
                     "with the process:\n%s",
                     who, exitCode, threadsLeft.c_str());
        return kRunThreadsLeft;
    }
    // Comes last, so misuse changes the result only of a run that finished and left no threads
    // behind; even a returned 0 then becomes 126.
    if (!kernel.misuses().empty()) {
        for (const auto& m : kernel.misuses())
            std::fprintf(stderr, "%s: platform misuse: %s\n", who, m.c_str());
        return kRunPlatformMisuse;
    }
    return exitCode;
}

}  // namespace zan::ceapp
