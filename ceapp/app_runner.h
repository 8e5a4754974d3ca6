// Runs a CE application program against a board: boots the board's simulated device, runs the
// program's entry function on a simulated application thread of its own process (so its serial
// calls block in virtual time), lets the process exit (handles it left open get the process-exit
// notification and are closed), and gives the program's exit code.
#pragma once

#include <string>

#include "sim/clock.h"

namespace zan::ceapp {

// The program's entry function in one of the forms an application's main takes; exactly one is
// set.
struct ApplicationEntry {
    int (*narrow)(int, char**) = nullptr;
    int (*wide)(int, wchar_t**) = nullptr;
    int (*noArguments)() = nullptr;
    int (*commandLine)(wchar_t*) = nullptr;  // WinMain: the arguments as one line
};

struct RunOptions {
    std::string name;                       // the program's name; its process is "<name>.exe"
    std::string board;                      // board file; empty: the default board
    sim::Nanos limit = 600 * sim::kSecond;  // of virtual time
    bool echoDebug = false;                 // the driver's debug output to stderr
};

// Exit codes of the runner itself (the program's own code otherwise).
inline constexpr int kRunThreadsLeft = 123;     // returned while threads of its own still ran
inline constexpr int kRunTimedOut = 124;        // limit reached or every thread blocked
inline constexpr int kRunBoardFailed = 125;     // the board could not be read or booted
inline constexpr int kRunPlatformMisuse = 126;  // a lock, event, mutex or block misused

// Takes ZAN_CE_BOARD (board file), ZAN_CE_LIMIT_S (virtual seconds) and ZAN_CE_DEBUG (1: echo
// debug output) from the environment over the built-in options.
RunOptions optionsFromEnvironment(RunOptions built);

int runApplication(const RunOptions& options, const ApplicationEntry& entry, int argc, char** argv);

}  // namespace zan::ceapp
