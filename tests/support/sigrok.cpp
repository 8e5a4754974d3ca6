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

}  // namespace zan::test
