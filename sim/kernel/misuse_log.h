// Misuse of the kernel's objects by the driver or an application (a lock left that is not held,
// a set of a closed event, an order cycle...): written to stderr at once and kept, so that the
// test fixture fails a test that leaves any.
#pragma once

#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

class MisuseLog {
  public:
    // "WHAT at SITE (thread "NAME", t=N ns)"; `thread` is the running thread's name, null
    // outside the device, `site` may be null.
    void report(const std::string& what, const char* site, const std::string* thread, Nanos now);

    const std::vector<std::string>& entries() const { return entries_; }
    void clear() { entries_.clear(); }

  private:
    std::vector<std::string> entries_;
};

}  // namespace zan::sim
