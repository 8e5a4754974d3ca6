// Every DebugOut line of the device, with the virtual time it was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

struct DebugLine {
    Nanos at;
    std::string thread;
    std::string text;  // UTF-8, as formatted (line breaks kept)
};

class DebugLog {
public:
    void add(Nanos at, std::string thread, std::string text);
    const std::vector<DebugLine>& lines() const { return lines_; }
    std::size_t size() const { return lines_.size(); }
    // Lines whose text contains `needle`.
    std::size_t count(const std::string& needle) const;
    bool contains(const std::string& needle) const { return count(needle) != 0; }
    void setEcho(bool on) { echo_ = on; }  // also write each line to stderr
    void clear() { lines_.clear(); }

private:
    std::vector<DebugLine> lines_;
    bool echo_ = false;
};

}  // namespace zan::sim
