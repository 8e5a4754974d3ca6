// One line per thread for the reports that name every thread (a deadlock, a program that did not
// finish): its process and priority, what it is doing at the application interface, and what it
// waits on.
#pragma once

#include <string>

#include "sim/kernel/thread.h"

namespace zan::sim {

// "  thread 3 "NAME" (PROCESS, priority 251): in ACTIVITY: waits on ... for ever at SITE\n"
std::string describeThread(const SimThread& thread);

}  // namespace zan::sim
