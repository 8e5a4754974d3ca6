/*
 * Gives the commands their common steps: declaring and checking options, choosing and booting a
 * board, and printing what a device holds. A BoardChoice first binds its strings to options; once
 * these are parsed, load() turns them into BoardArgs, which bootChosenBoard uses to boot the
 * device. Faults in the board's content are rethrown with the board's source in front, so that the
 * user sees which board is meant. The printing functions read the device and write to the stream
 * they are given.
 */
#include "tools/commands/tool_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "sim/board.h"
#include "sim/debug_log.h"
#include "sim/device_manager.h"
#include "sim/registry.h"
#include "tools/commands/command.h"

namespace zan::tools {

// The digits-only test matters because std::stoull also takes signs and leading spaces, and would
// wrap "-1" to a huge number. The largest 64-bit value has 20 digits, hence the length limit. A
// 20-digit text can still be too large: 99999999999999999999 makes stoull throw, and the empty
// catch leads to the same refusal as a number above max.
OptionCheck wholeNumberUpTo(std::uint64_t max) {
    return [max](const std::string& text) -> std::string {
        const std::string range = "a whole number from 0 to " + std::to_string(max);
        if (text.empty() || text.size() > 20 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return "needs " + range + ", not '" + text + "'";
        }
        try {
            if (std::stoull(text) <= max) return "";
        } catch (const std::out_of_range&) {
        }
        return text + " is not " + range;
    };
}

// The alias goes after the main name, since the help shows the first. The option keeps the address
// of dir, so dir must live until parsing is over.
Option& addTraceDirOption(OptionSet& options, std::string& dir, const std::string& help,
                          const std::string& alias) {
    std::string names = kTraceDirOption;
    if (!alias.empty()) names += "," + alias;
    return options.text(names, dir, help).typeName("DIR");
}

void makeOutputFolder(const std::string& option, const std::string& dir) {
    if (dir.empty()) throw OptionError(option, "needs a directory");
    std::error_code made;
    // An error here does not decide the outcome: what counts is whether a directory is there
    // afterwards. The error only supplies the reason in the last message.
    std::filesystem::create_directories(dir, made);
    std::error_code ignored;
    if (std::filesystem::is_directory(dir, ignored)) return;
    if (std::filesystem::exists(dir, ignored))
        throw OptionError(option, dir + " is not a directory");
    throw OptionError(option, "cannot make " + dir + (made ? ": " + made.message() : ""));
}

void BoardChoice::declare(OptionSet& options) {
    options.text("--board", file_, "the board file (default: the built-in board)").typeName("FILE");
    // Kept as text, so that an empty string means "not given" and 0 remains a usable seed.
    options.text("--seed", seed_, "the kernel's seed, in place of the board's")
        .typeName("N")
        .check(wholeNumberUpTo(~std::uint64_t(0)));
    options
        .text("--driver", driver_,
              "a driver file loaded wherever a \"Dll\" names a library of its file name, "
              "e.g. build/pe/QLX4470Ce50.dll (the PE for the target)")
        .typeName("FILE")
        .check([](const std::string& path) -> std::string {
            // Opening the file is the test, so an unreadable path is refused while the options are
            // parsed.
            std::ifstream file(path, std::ios::binary);
            return file ? "" : "cannot read '" + path + "'";
        });
}

BoardArgs BoardChoice::load() const {
    BoardArgs result;
    result.source = file_.empty() ? std::string("default board") : file_;
    result.board = std::make_shared<const nlohmann::json>(
        file_.empty() ? sim::defaultBoardJson() : sim::readBoardFile(file_));
    try {
        result.options = sim::boardOptions(*result.board);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(result.source + ": " + e.what());
    }
    // The option's check has already limited the text to digits within 64 bits, so stoull does not
    // throw here.
    if (!seed_.empty()) result.options.seed = std::stoull(seed_);
    result.options.driverFile = driver_;
    return result;
}

sim::BootResult bootChosenBoard(sim::Device& device, const BoardArgs& chosen) {
    try {
        return sim::bootBoard(device, *chosen.board);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(chosen.source + ": " + e.what());
    }
}

// The seconds are padded to four places and the rest to nine digits, so columns line up: 1.5 s
// gives "   1.500000000".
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
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
}

void printRegistry(sim::Device& device, std::ostream& out, const std::vector<std::string>& keys) {
    bool first = true;
    for (const std::string& key : keys) {
        std::string text = device.registry().dumpReg(key);
        // A key without a dump is skipped before the separator, so blank lines appear only between
        // printed keys.
        if (text.empty()) continue;
        if (!first) out << "\n";
        out << text;
        first = false;
    }
}

void printActiveDevices(sim::Device& device, std::ostream& out) {
    for (const sim::ActiveDevice& a : device.devices().active()) {
        char line[64];
        // snprintf cuts a long name to fit the buffer; the key is streamed separately and so is
        // printed whole.
        std::snprintf(line, sizeof line, "%-8s %-4s ", a.name.empty() ? "-" : a.name.c_str(),
                      a.prefix.c_str());
        out << line << a.key << "\n";
    }
}

}  // namespace zan::tools
