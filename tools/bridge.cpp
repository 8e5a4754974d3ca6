// zan-sim bridge: the device in real time, each COM port of the board exposed as a host
// pseudo-terminal, so that terminal programs, file-transfer tools and scripts reach the driver
// as they would reach a serial port. Ctrl-C ends it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart_board.h"
#include "tools/command.h"
#include "tools/peer_answer.h"
#include "tools/port_bridge.h"
#include "tools/request_fields.h"
#include "tools/tool_support.h"

namespace zan::tools {

namespace {

// The port name has been through portName, so it can be compared directly with the name of a
// bridge.
struct LineOption {
    std::string port;  // "COM4:"
    TerminalLine line;
};

// Gives one spelling for comparisons: "com4" and "COM4:" both become "COM4:". The cast to unsigned
// char is needed because toupper is undefined for negative values.
std::string portName(std::string name) {
    if (name.empty() || name.back() != ':') name += ':';
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// "COM4=19200,7E1" or "COM4:=115200,8N1,rtscts".
LineOption parseLineOption(const std::string& text) {
    // It throws on every call, so the code after a failed check is not reached; the return type is
    // nominal.
    auto fail = [&](const std::string& why) -> LineOption {
        throw std::invalid_argument(text + ": " + why);
    };
    std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) fail("needs PORT=BAUD[,FORMAT][,rtscts]");
    LineOption option;
    option.port = portName(text.substr(0, eq));
    std::vector<std::string> parts;
    std::size_t start = eq + 1;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // For the last part the count is npos, which takes the rest of the text. "19200,7E1" gives
        // "19200" and "7E1"; a trailing comma gives an empty part, which the format check below
        // refuses.
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::string& baud = parts[0];
    // Eight digits at most keep the value below 100,000,000, so it fits 32 bits and stoul cannot
    // overflow. The digit test also refuses the signs and leading blanks that stoul would accept.
    if (baud.empty() || baud.size() > 8 || baud.find_first_not_of("0123456789") != baud.npos) {
        fail("'" + baud + "' is not a rate");
    }
    option.line.baud = static_cast<std::uint32_t>(std::stoul(baud));
    // The parts after the rate may come in either order, and a later format replaces an earlier
    // one.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p == "rtscts") {
            option.line.rtsCts = true;
            continue;
        }
        // The position in this string is the Windows parity number: N is 0, O is 1, E is 2, M is 3
        // and S is 4.
        static const std::string parities = "NOEMS";
        // All that follows the second character is the stop bit count, so "5N1.5" splits into 5, N
        // and "1.5".
        std::string stop = p.size() > 2 ? p.substr(2) : "";
        if (p.size() < 3 || p[0] < '5' || p[0] > '8' || parities.find(p[1]) == std::string::npos ||
            (stop != "1" && stop != "1.5" && stop != "2")) {
            fail("'" + p + "' is not a format such as 8N1 or 7E1, nor rtscts");
        }
        option.line.dataBits = p[0] - '0';
        option.line.parity = static_cast<int>(parities.find(p[1]));
        option.line.stopBits = stop == "1"     ? ONESTOPBIT
                               : stop == "1.5" ? ONE5STOPBITS
                                               : TWOSTOPBITS;
    }
    return option;
}

// What the options of the bridge chose, checked.
struct BridgeArgs {
    BoardArgs board;
    std::string linkDir;
    std::vector<LineOption> lines;
    std::vector<AnswerRule> answers;
};

// Keeps the option texts and turns them into values in load(). The parser writes into these
// members by reference, so the object must stay in place from declare() until parsing has ended.
class BridgeOptions {
  public:
    void declare(CLI::App& app) {
        board_.declare(app);
        // An empty directory is refused here because an empty linkDir later means that no links
        // were asked for.
        app.add_option("--link", linkDir_, "makes a link DIR/COMn to each port's terminal")
            ->type_name("DIR")
            ->check(CLI::Validator(
                [](std::string& dir) { return dir.empty() ? "needs a directory" : ""; }, ""));
        app.add_option("--line", lines_, "a port's line settings, e.g. COM4=19200,7E1 (repeatable)")
            ->type_name("PORT=BAUD[,FORMAT][,rtscts]")
            ->check(CLI::Validator(
                [](std::string& text) {
                    // A trial run whose result is dropped: CLI11 takes an empty string as
                    // acceptance and other text as the error to show.
                    try {
                        parseLineOption(text);
                        return std::string();
                    } catch (const std::invalid_argument& e) {
                        return std::string(e.what());
                    }
                },
                ""))
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app.add_option("--answer", answers_,
                       "a scripted peer answers REQUEST with REPLY (hex; repeatable)")
            ->type_name("UART:REQUEST:REPLY")
            ->check(CLI::Validator(
                [](std::string& text) {
                    std::string why;
                    return parseAnswerRule(text, &why) ? std::string() : why;
                },
                ""))
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }

    // The board and the options' values, checked as they were parsed. Throws
    // std::invalid_argument for a fault in the board.
    BridgeArgs load() const {
        BridgeArgs result;
        result.board = board_.load();
        result.linkDir = linkDir_;
        for (const std::string& text : lines_) result.lines.push_back(parseLineOption(text));
        for (const std::string& text : answers_) {
            std::string why;
            // The check has already accepted this same text while parsing, so the optional holds a
            // rule and may be dereferenced.
            result.answers.push_back(*parseAnswerRule(text, &why));
        }
        return result;
    }

  private:
    BoardChoice board_;
    std::string linkDir_;
    std::vector<std::string> lines_;
    std::vector<std::string> answers_;
};

// Taking the lines empties the log, so a line is printed once. The flush matters when stdout is a
// pipe, which would otherwise hold the lines back.
void printLines(BridgeLog& log) {
    for (const std::string& line : log.take()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs body on a simulated thread of the bridge until it has finished.
bool runOnDevice(sim::Device& device, const std::string& name, std::function<void()> body,
                 sim::Nanos limit) {
    sim::ThreadId id =
        device.kernel().spawn(name, std::move(body), sim::kDefaultPriority, "bridge.exe");
    sim::RunResult r = device.kernel().runUntilFinished(id, limit);
    if (r.end != sim::RunEnd::Finished) {
        std::fprintf(stderr, "zan-sim: bridge: %s did not finish: %s\n%s", name.c_str(),
                     sim::toString(r.end), r.report.c_str());
        return false;
    }
    return true;
}

// Sets everything up in an order where each failure can still simply return: signals, boot,
// scripted peers, ports, terminals. After that the kernel runs on the calling thread beside two
// host threads, one for signals and one for terminals, until stop is set. It returns 1 for a wrong
// option or a host failure and 2 when the boot or the set-up did not finish.
int runBridge(const BridgeArgs& chosen) {
    // Ctrl-C and friends are taken by a thread of their own (sigwait), so every other thread,
    // the simulated ones included, inherits them blocked. SIGINT and SIGTERM always stop the
    // bridge, also when it was started in the background of a shell (which ignores SIGINT for
    // it); an ignored SIGHUP (nohup) stays ignored.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction wanted {};
    wanted.sa_handler = [](int) {};  // never runs: the signals are blocked and waited for
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // Skipping it here also keeps it out of the set, so it is neither blocked nor waited for.
        if (sig == SIGHUP && old.sa_handler == SIG_IGN) continue;
        // An ignored signal may be discarded even while it is blocked, and sigwait would then not
        // see it; having a handler prevents that.
        sigaction(sig, &wanted, nullptr);
        sigaddset(&stopSignals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed pipe then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    sim::Device& device = sim::Device::create(chosen.board.options);
    sim::BootResult boot = bootChosenBoard(device, chosen.board);
    if (!boot.finished()) {
        std::fprintf(stderr, "zan-sim: boot did not finish: %s\n%s", sim::toString(boot.run.end),
                     boot.run.report.c_str());
        return 2;
    }

    std::vector<std::unique_ptr<PeerAnswer>> answers;
    for (const AnswerRule& rule : chosen.answers) {
        auto* peer = sim::findPeer<sim::ScriptedPeer>(device, rule.uart);
        // The peers exist only once the board is built, so a rule with a wrong UART name is found
        // here and not while parsing.
        if (!peer) {
            std::fprintf(stderr, "zan-sim: --answer: UART '%s' has no scripted peer\n",
                         rule.uart.c_str());
            return 1;
        }
        answers.push_back(std::make_unique<PeerAnswer>(device, *peer, rule));
    }

    // The counter adds up wakes, so several in a row cost one read. Nonblocking mode keeps a read
    // of an empty counter from stalling the terminal thread.
    int hostWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (hostWake < 0) {
        std::perror("zan-sim: eventfd");
        return 1;
    }
    BridgeLog log;
    std::vector<std::unique_ptr<PortBridge>> all;
    for (const sim::ActiveDevice& a : device.devices().active()) {
        if (a.prefix == "COM" && !a.name.empty()) {
            all.push_back(std::make_unique<PortBridge>(device, a.name, log, hostWake));
        }
    }
    for (const LineOption& option : chosen.lines) {
        // A setting for a port the board lacks is refused before a port is opened.
        bool known = false;
        for (const auto& b : all) known = known || b->name() == option.port;
        if (!known) {
            std::fprintf(stderr, "zan-sim: --line: the board has no port %s\n",
                         option.port.c_str());
            return 1;
        }
    }

    // Open every port as an application; a port that cannot be opened is left out.
    std::vector<std::string> refusals(all.size());
    // Opening and setting a port are driver calls, so they run on a simulated thread. The lambda
    // uses locals of this function by reference, which works because the call waits for the
    // thread.
    bool setUp = runOnDevice(
        device, "bridge set-up",
        [&] {
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (auto why = all[i]->openPort()) {
                    refusals[i] = *why;
                    continue;
                }
                // Several settings for one port are applied in the order given. A refusal stays
                // recorded even if a later one is accepted.
                for (const LineOption& option : chosen.lines) {
                    if (option.port != all[i]->name()) continue;
                    if (auto why = all[i]->setLine(option.line)) refusals[i] = *why;
                }
            }
        },
        60 * sim::kSecond);
    if (!setUp) return 2;
    log.take();  // the set-up's own line changes are shown with each terminal below
    std::vector<std::unique_ptr<PortBridge>> bridges;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // An open port with a refusal means that requested line settings were not taken, which
        // ends the run. A port that did not open is merely left out.
        if (!refusals[i].empty() && all[i]->portOpen()) {
            std::fprintf(stderr, "zan-sim: %s: %s\n", all[i]->name().c_str(), refusals[i].c_str());
            return 1;
        }
        if (!all[i]->portOpen()) {
            std::printf("%s not bridged: %s\n", all[i]->name().c_str(), refusals[i].c_str());
            continue;
        }
        bridges.push_back(std::move(all[i]));
    }
    if (bridges.empty()) {
        std::fprintf(stderr, "zan-sim: bridge: the board has no COM port to bridge\n");
        return 1;
    }
    // Terminals and links are made for all ports before one bridge is started, so a failure here
    // returns with no bridge thread running.
    for (auto& b : bridges) {
        std::optional<std::string> why = b->openTerminal();
        if (!why && !chosen.linkDir.empty()) why = b->makeLink(chosen.linkDir);
        if (why) {
            std::fprintf(stderr, "zan-sim: %s: %s\n", b->name().c_str(), why->c_str());
            return 1;
        }
    }
    for (auto& b : bridges) {
        std::printf("%s %s", b->name().c_str(), b->terminalPath().c_str());
        if (!b->linkPath().empty()) std::printf(" %s", b->linkPath().c_str());
        std::printf(" (%s)\n", b->lineSettings().c_str());
        b->start();
    }
    // Flushed at once, so that a script reading through a pipe can wait for this line.
    std::printf("bridge: ready; Ctrl-C stops it\n");
    std::fflush(stdout);

    sim::Kernel& kernel = device.kernel();
    std::atomic<bool> stop{false};
    auto wakeHost = [hostWake] {
        // An eventfd accepts only writes of at least eight bytes, hence the 64-bit value.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(hostWake, &one, sizeof one);
    };
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // The flag is set before the two wakes, so whichever loop wakes finds it set and ends.
        stop = true;
        kernel.requestStop();
        wakeHost();
    });
    std::thread terminals([&] {
        // Entry i belongs to bridge i and the last one to the wake descriptor; the loops below
        // rely on this order.
        std::vector<pollfd> fds(bridges.size() + 1);
        while (!stop) {
            for (std::size_t i = 0; i < bridges.size(); ++i) {
                // Filled anew in each round, because the events a bridge asks for can differ from
                // one round to the next.
                fds[i] = {bridges[i]->terminalFd(), bridges[i]->pollEvents(), 0};
            }
            fds.back() = {hostWake, POLLIN, 0};
            // The timeout also bounds how late a terminal's new line settings are seen.
            poll(fds.data(), fds.size(), 20);
            if (fds.back().revents & POLLIN) {
                // Reading sets the counter back to zero; left unread, it would make each following
                // poll return at once.
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = read(hostWake, &count, sizeof count);
            }
            for (std::size_t i = 0; i < bridges.size(); ++i) {
                // Called for each terminal even when poll reported nothing for it, so that the
                // timeout serves as a regular look at its settings.
                bridges[i]->serviceTerminal(fds[i].revents);
            }
            printLines(log);
        }
    });

    // Both modes hold just for the main loop and are switched off again before the ports are
    // closed.
    kernel.setRealTimePacing(true);
    kernel.setExpectOutsideInput(true);
    while (!stop) kernel.runUntil([&] { return stop.load(); }, kMaxRequestTime);
    // Both host threads must be gone before the ports are closed and the bridges destroyed, since
    // the terminal loop uses the bridges without a lock.
    signals.join();
    terminals.join();
    printLines(log);

    // Close the ports in virtual time: that ends the bridge's reads and writes in progress.
    kernel.setRealTimePacing(false);
    kernel.setExpectOutsideInput(false);
    bool closed = runOnDevice(
        device, "bridge shut-down",
        [&] {
            for (auto& b : bridges) b->closePort();
        },
        10 * sim::kSecond);
    for (auto& b : bridges) {
        for (sim::ThreadId id : b->threads()) {
            // If closing did not finish, the threads may still be stuck in the driver, and waiting
            // would cost up to ten seconds for each of them.
            if (closed) kernel.runUntilFinished(id, 10 * sim::kSecond);
        }
    }
    printLines(log);
    // Printed after the bridge threads were given time to end, so the totals include their last
    // reads and writes.
    for (auto& b : bridges) std::printf("%s\n", b->summary().c_str());
    for (const sim::BoardUart* u : sim::boardUarts(device)) {
        const auto& c = u->uart->counters();
        std::printf("UART %s: %llu bytes sent, %llu received, %llu overruns\n", u->id.c_str(),
                    static_cast<unsigned long long>(c.bytesSent),
                    static_cast<unsigned long long>(c.bytesReceived),
                    static_cast<unsigned long long>(c.overruns));
    }
    for (const auto& a : answers) {
        std::printf("peer %s: answered %llu times; heard %s\n", a->rule().uart.c_str(),
                    static_cast<unsigned long long>(a->answers()), toHex(a->heard()).c_str());
    }
    std::printf("bridge: stopped\n");
    std::fflush(stdout);
    // The bridges were given the wake descriptor, so they go before it is closed.
    bridges.clear();  // removes the links
    close(hostWake);
    return 0;
}

// declare() binds the parser to options_ and run() reads the parsed values back, so both must be
// called on the same object, in that order.
class BridgeCommand : public Command {
  public:
    void declare(CLI::App& app) override { options_.declare(app); }
    int run() override { return runBridge(options_.load()); }

  private:
    BridgeOptions options_;
};

// Registers a factory, so a command object is made only when one is asked for.
const bool registered =
    addCommand({"bridge", "exposes each COM port as a host terminal, in real time",
                [] { return std::make_unique<BridgeCommand>(); }});

}  // namespace

}  // namespace zan::tools
