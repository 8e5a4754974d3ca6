/*
 * Builds one line from the misuse, its site if known, the thread or "outside", and the virtual
 * time, then stores it and prints the same text.
 */
#include "sim/kernel/misuse_log.h"

#include <cstdio>
#include <sstream>

namespace zan::sim {

void MisuseLog::report(const std::string& what, const char* site, const std::string* thread,
                       Nanos now) {
    std::ostringstream out;
    out << what;
    if (site) out << " at " << site;
    out << " (thread " << (thread ? "\"" + *thread + "\"" : std::string("outside")) << ", t=" << now
        << " ns)";
    entries_.push_back(out.str());
    std::fprintf(stderr, "zan-sim: misuse: %s\n", out.str().c_str());
}

}  // namespace zan::sim
