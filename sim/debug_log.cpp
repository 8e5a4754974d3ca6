/*
 * Stores debug lines in memory in call order, echoing them to stderr on request, and searches them
 * linearly.
 */
#include "sim/debug_log.h"

#include <cstdio>

namespace zan::sim {

void DebugLog::add(Nanos at, std::string thread, std::string text) {
    if (echo_) {
        std::fprintf(stderr, "[%10.6f %s] %s%s", static_cast<double>(at) / kSecond, thread.c_str(),
                     text.c_str(), (!text.empty() && text.back() == '\n') ? "" : "\n");
    }
    // The strings are moved only here, after the echo has read them.
    lines_.push_back({at, std::move(thread), std::move(text)});
}

std::size_t DebugLog::count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& line : lines_) {
        // A line counts once however often it matches; an empty needle matches every line.
        if (line.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

}  // namespace zan::sim
