/*
 * Shell commands run through the C library, either as an exit-status probe or for their captured
 * output, and a line scan turns one track of a VCD trace into byte values.
 */
#include "tests/support/sigrok.h"

#include <cstdio>
#include <cstdlib>

namespace zan::test {

bool haveSigrok() {
    return std::system("sigrok-cli --version > /dev/null 2>&1") == 0;
}

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

std::vector<int> traceTrackBytes(const std::string& vcd, char id) {
    std::vector<int> bytes;
    const std::string tail = std::string(" ") + id;
    std::size_t at = 0;
    while (at < vcd.size()) {
        std::size_t end = vcd.find('\n', at);
        if (end == std::string::npos) end = vcd.size();
        std::string line = vcd.substr(at, end - at);
        at = end + 1;
        // A change is the letter s, the value, a space and the track id. With id '&', the line
        // "s0x41 &" passes and gives 65, while the same line ending in '%' is skipped.
        if (line.size() < tail.size() + 1 || line[0] != 's' ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
            continue;
        }
        if (line.rfind("sBREAK", 0) == 0) bytes.push_back(-1);
        if (line.rfind("s0x", 0) == 0) bytes.push_back(std::stoi(line.substr(3, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace zan::test
