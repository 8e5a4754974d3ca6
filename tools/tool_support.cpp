/*
 * Parses the board and seed options that commands share and prints a device's debug text, registry
 * keys and active devices to a stream. takeBoardArgs settles the board before the seed, because
 * the board supplies the options that an explicit seed then overrides. The printing functions keep
 * no state and read the device at the moment of the call.
 */
#include "tools/tool_support.h"

#include <cstdio>
#include <stdexcept>

#include "sim/board.h"
#include "sim/debug_log.h"
#include "sim/device_manager.h"
#include "sim/registry.h"

namespace zan::tools {

namespace {
std::uint64_t parseSeed(const std::string& text) {
    // stoull alone would accept leading blanks or a sign and stop quietly at trailing letters, so
    // only digits get through to it.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 20) {
        throw std::invalid_argument("--seed needs a whole number, not '" + text + "'");
    }
    try {
        return std::stoull(text);
    } catch (const std::out_of_range&) {
        // Twenty digits can still overflow 64 bits: 18446744073709551615 fits,
        // 18446744073709551616 ends here.
        throw std::invalid_argument("--seed " + text + " is too large");
    }
}
}  // namespace

BoardArgs takeBoardArgs(const std::vector<std::string>& args) {
    BoardArgs result;
    std::string file;
    bool haveSeed = false;
    std::uint64_t seed = 0;
    // A repeated option replaces the earlier value; unknown arguments keep their order in rest.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--board" || a == "--seed") {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            const std::string& value = args[++i];
            if (a == "--board") {
                file = value;
            } else {
                seed = parseSeed(value);
                haveSeed = true;
            }
        } else {
            result.rest.push_back(a);
        }
    }
    result.source = file.empty() ? std::string("default board") : file;
    result.board = file.empty() ? sim::defaultBoardJson() : sim::readBoardFile(file);
    try {
        result.options = sim::boardOptions(result.board);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(result.source + ": " + e.what());
    }
    // Applied last, since the assignment from boardOptions replaces the whole struct. The separate
    // flag lets an explicit seed of 0 count.
    if (haveSeed) result.options.seed = seed;
    return result;
}

std::string formatTime(sim::Nanos t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%4llu.%09llu",
                  static_cast<unsigned long long>(t / sim::kSecond),
                  static_cast<unsigned long long>(t % sim::kSecond));
    return buf;
}

void printDebugLines(sim::Device& device, std::ostream& out) {
    for (const sim::DebugLine& line : device.debug().lines()) {
        // A formatted text may hold several lines; each is printed with the time it was written.
        std::string text = line.text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find('\n', start);
            out << formatTime(line.at) << "  " << line.thread << "  "
                << text.substr(start, end == std::string::npos ? end : end - start) << "\n";
            // Tested after printing, so "a\n\nb\n" gives three lines, the middle one blank, and an
            // empty text still gives one.
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
}

void printRegistry(sim::Device& device, std::ostream& out, const std::vector<std::string>& keys) {
    bool first = true;
    for (const std::string& key : keys) {
        std::string text = device.registry().dumpReg(key);
        // A skipped key leaves first alone, so blank lines appear only between printed keys.
        if (text.empty()) continue;
        if (!first) out << "\n";
        out << text;
        first = false;
    }
}

void printActiveDevices(sim::Device& device, std::ostream& out) {
    for (const sim::ActiveDevice& a : device.devices().active()) {
        char line[64];
        std::snprintf(line, sizeof line, "%-8s %-4s ", a.name.empty() ? "-" : a.name.c_str(),
                      a.prefix.c_str());
        // The key goes straight to the stream, so the fixed buffer does not limit its length.
        out << line << a.key << "\n";
    }
}

}  // namespace zan::tools
