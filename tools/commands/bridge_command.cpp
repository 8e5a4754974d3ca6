// zan-sim bridge: the device in real time, each COM port of the board exposed as a host
// pseudo-terminal, so that terminal programs, file-transfer tools and scripts reach the driver
// as they would reach a serial port. Ctrl-C ends it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/board_hardware.h"
#include "sim/hw/peer_answer.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart_board.h"
#include "sim/hw/vcd.h"
#include "tools/bridge/peer_answer.h"
#include "tools/bridge/port_bridge.h"
#include "tools/bridge/port_wiring.h"
#include "tools/commands/command.h"
#include "tools/commands/tool_support.h"
#include "tools/endpoints/host_endpoint.h"
#include "tools/endpoints/pty_endpoint.h"
#include "tools/endpoints/rfc2217_endpoint.h"
#include "tools/serve/request_text.h"

namespace zan::tools {

namespace {

// The port name is kept in the form portName gives, because it is later compared with the bridged
// ports' names by plain equality.
struct LineOption {
    std::string port;  // "COM4:"
    TerminalLine line;
};

// Brings user input to one spelling: "com4" and "COM4:" both become "COM4:". The empty test comes
// first because back() needs a character.
std::string portName(std::string name) {
    if (name.empty() || name.back() != ':') name += ':';
    // toupper is undefined for negative values, so the character goes through unsigned char first.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// "COM4=19200,7E1" or "COM4:=115200,8N1,rtscts".
LineOption parseLineOption(const std::string& text) {
    // Always throws; the LineOption return type is only formal. Code after a call to it can
    // therefore rely on the condition that was tested.
    auto fail = [&](const std::string& why) -> LineOption {
        throw std::invalid_argument(text + ": " + why);
    };
    std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) fail("needs PORT=BAUD[,FORMAT][,rtscts]");
    LineOption option;
    // The shortest valid name is "COM4:", five characters. The first non-digit from index 3 on
    // must be the last character, the colon: "COM12:" passes with the colon at 5, "COM1A:" fails
    // at 4.
    option.port = portName(text.substr(0, eq));
    // Whether the board has the port is known after the boot; its form before.
    if (option.port.size() < 5 || option.port.compare(0, 3, "COM") != 0 ||
        option.port.find_first_not_of("0123456789", 3) != option.port.size() - 1) {
        fail("'" + text.substr(0, eq) + "' is not a COM port such as COM4");
    }
    std::vector<std::string> parts;
    std::size_t start = eq + 1;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // Splits at commas and keeps empty parts. "19200,7E1" gives "19200" and "7E1"; a trailing
        // comma gives a last empty part, which the format check below refuses.
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const std::string& baud = parts[0];
    // Eight digits at most, so the value stays below 100000000: stoul cannot throw and the result
    // fits 32 bits.
    if (baud.empty() || baud.size() > 8 || baud.find_first_not_of("0123456789") != baud.npos) {
        fail("'" + baud + "' is not a rate");
    }
    option.line.baud = static_cast<std::uint32_t>(std::stoul(baud));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p == "rtscts") {
            option.line.rtsCts = true;
            continue;
        }
        // The position of a letter is its DCB parity code, so "7E1" stores 2, which is EVENPARITY.
        static const std::string parities = "NOEMS";
        // Everything after the second character is the stop part, which lets "8N1.5" through with
        // "1.5". The length is tested before p[0] and p[1] are used.
        std::string stop = p.size() > 2 ? p.substr(2) : "";
        if (p.size() < 3 || p[0] < '5' || p[0] > '8' || parities.find(p[1]) == std::string::npos ||
            (stop != "1" && stop != "1.5" && stop != "2")) {
            fail("'" + p + "' is not a format such as 8N1 or 7E1, nor rtscts");
        }
        option.line.dataBits = p[0] - '0';
        option.line.parity = static_cast<int>(parities.find(p[1]));
        // Formats are applied in turn, so a later one on the same option replaces an earlier one.
        // Without any, the TerminalLine defaults of 8N1 hold.
        option.line.stopBits = stop == "1"     ? ONESTOPBIT
                               : stop == "1.5" ? ONE5STOPBITS
                                               : TWOSTOPBITS;
    }
    return option;
}

// What the options of the bridge chose, checked.
struct BridgeArgs {
    BoardArgs board;
    // Empty when the option was not given, as is traceDir; both the link and the trace steps test
    // for that.
    std::string linkDir;
    std::vector<LineOption> lines;
    std::vector<AnswerRule> answers;
    // Absent and 0 differ: absent means pseudo-terminals, 0 means TCP ports picked by the system.
    std::optional<std::uint32_t> rfc2217Base;  // serve each port on TCP BASE + its COM number
    std::string traceDir;                      // a VCD trace of each port's lines goes there
    bool keepWhileClosed = false;  // what arrives while no program has a port waits for one
};

// 4 for "COM4:".
std::uint32_t comNumber(const std::string& port) {
    // Takes the digits and skips other characters: "COM12:" gives 1, then 1 * 10 + 2 = 12. A name
    // without digits gives 0.
    std::uint32_t n = 0;
    for (char c : port) {
        if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// Keeps the option values as text. The checks parse them once to refuse bad ones early and drop
// the result; load() parses them again for the values, so check and load must use the same
// parsers.
class BridgeOptions {
  public:
    void declare(OptionSet& options) {
        board_.declare(options);
        auto needsDirectory = [](const std::string& dir) {
            return dir.empty() ? "needs a directory" : "";
        };
        options.text("--link", linkDir_, "makes a link DIR/COMn to each port's terminal")
            .typeName("DIR")
            .check(needsDirectory);
        options.list("--line", lines_, "a port's line settings, e.g. COM4=19200,7E1 (repeatable)")
            .typeName("PORT=BAUD[,FORMAT][,rtscts]")
            .check([](const std::string& text) {
                // The check reports a fault as text, an empty string meaning none, so the parser's
                // exception is turned into its message here.
                try {
                    parseLineOption(text);
                    return std::string();
                } catch (const std::invalid_argument& e) {
                    return std::string(e.what());
                }
            });
        options
            .list("--answer", answers_,
                  "a scripted peer answers REQUEST with REPLY (hex; repeatable)")
            .typeName("UART:REQUEST:REPLY")
            .check([](const std::string& text) {
                std::string why;
                return parseAnswerRule(text, &why) ? std::string() : why;
            });
        options
            .text("--rfc2217", rfc2217Base_,
                  "serves each port on TCP port BASEPORT + its COM number of 127.0.0.1 with "
                  "RFC 2217 instead of a terminal (0: ports the system picks)")
            .typeName("BASEPORT")
            .check(wholeNumberUpTo(65535));
        addTraceDirOption(options, traceDir_,
                          "writes DIR/COMn.vcd (and .gtkw) of each port's lines when it stops",
                          "--trace")
            .check(needsDirectory);
        options.flag("--keep-while-closed", keepWhileClosed_,
                     "keeps what a port receives while no program has it for the next one, "
                     "instead of dropping it as a closed serial port does");
    }

    // The board and the options' values, their form checked as they were parsed and here what
    // can be checked before the boot: the folders (made when missing) and the peers --answer
    // names. Which COM ports there are is known only once the driver has brought them up.
    // Throws OptionError for a value, std::invalid_argument for a fault in the board.
    BridgeArgs load() const {
        BridgeArgs result;
        result.board = board_.load();
        result.linkDir = linkDir_;
        // Its form is checked as it is parsed: a whole number up to 65535.
        if (!rfc2217Base_.empty()) {
            result.rfc2217Base = static_cast<std::uint32_t>(std::stoul(rfc2217Base_));
        }
        result.traceDir = traceDir_;
        if (!linkDir_.empty()) makeOutputFolder("--link", linkDir_);
        if (!traceDir_.empty()) makeOutputFolder(kTraceDirOption, traceDir_);
        result.keepWhileClosed = keepWhileClosed_;
        for (const std::string& text : lines_) result.lines.push_back(parseLineOption(text));
        // The peers are known from the board description, so a wrong UART in --answer is refused
        // before any boot.
        const std::vector<std::string> scripted = sim::scriptedPeerUarts(*result.board.board);
        for (const std::string& text : answers_) {
            std::string why;
            // Dereferenced without a test: the option's check has already accepted this same text
            // with the same parser.
            AnswerRule rule = *parseAnswerRule(text, &why);
            if (std::find(scripted.begin(), scripted.end(), rule.uart) == scripted.end()) {
                throw OptionError("--answer",
                                  "UART '" + rule.uart + "' has no scripted peer in the board");
            }
            result.answers.push_back(std::move(rule));
        }
        return result;
    }

  private:
    BoardChoice board_;
    std::string linkDir_;
    std::vector<std::string> lines_;
    std::vector<std::string> answers_;
    std::string rfc2217Base_;  // empty when not given
    std::string traceDir_;
    bool keepWhileClosed_ = false;
};

void printLines(BridgeLog& log) {
    // take() hands over the gathered lines. The flush makes them appear at once even when stdout
    // is a pipe or a file.
    for (const std::string& line : log.take()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs body on a simulated thread of the bridge until it has finished.
bool runOnDevice(sim::Device& device, const std::string& name, std::function<void()> body,
                 sim::Nanos limit) {
    // Port calls such as opening and closing go through here, since the kernel must be running for
    // a simulated thread to get on. The calling host thread drives the kernel until the body ends
    // or the limit passes.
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

// Ctrl-C and friends are taken by a thread of their own (sigwait), so every other thread, the
// simulated ones included, inherits them blocked. SIGINT and SIGTERM always stop the bridge,
// also when it was started in the background of a shell (which ignores SIGINT for it); an
// ignored SIGHUP (nohup) stays ignored.
sigset_t blockStopSignals() {
    // Must run before any other thread starts, because a thread takes its signal mask from its
    // creator. That is why run() calls it ahead of the boot.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    struct sigaction wanted {};
    wanted.sa_handler = [](int) {};  // never runs: the signals are blocked and waited for
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        // Left out of the set too, so the waiting thread never takes it and nohup keeps its
        // effect.
        if (sig == SIGHUP && old.sa_handler == SIG_IGN) continue;
        // An ignored signal may be discarded instead of staying pending for sigwait, so a real
        // handler replaces that setting.
        sigaction(sig, &wanted, nullptr);
        sigaddset(&stopSignals, sig);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a peer that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// One COM port of the board as the bridge serves it.
struct BridgedPort {
    // The endpoint is built on a reference to this object. The pointer keeps the address fixed
    // when a BridgedPort moves between vectors, and since members are destroyed in reverse order,
    // the endpoint goes before the port.
    std::unique_ptr<PortBridge> port;
    sim::BoardUart* uart = nullptr;  // null for a port of the board no card driver serves
    // Set while the port is closed, it only leaves the port out; set while it is open, it means
    // the --line settings were refused, which ends the bridge.
    std::string refusal;             // why it is not bridged
    std::unique_ptr<HostEndpoint> endpoint;
    std::unique_ptr<sim::SerialVcdTrace> trace;  // with --trace
};

// The bridge from boot to summary; each step says on stderr why it fails.
class BridgeRun {
  public:
    explicit BridgeRun(BridgeArgs args) : args_(std::move(args)) {}
    ~BridgeRun() {
        if (host_wake_ >= 0) close(host_wake_);
    }

    int run() {
        // The order below matters: peers and ports need the booted device, endpoints need open
        // ports, and the shut-down starts only after the host threads have been joined. Status 2
        // means the device did not finish a boot or set-up in time or at all; 1 covers the other
        // failures.
        sigset_t stopSignals = blockStopSignals();
        if (int status = boot()) return status;
        if (!makeAnswers() || !makePorts()) return 1;
        if (!openPorts()) return 2;
        if (!keepOpenPorts() || !makeEndpoints() || !startTraces()) return 1;
        announce();
        serveInRealTime(stopSignals);
        shutDown();
        printSummary();
        return 0;
    }

  private:
    int boot() {
        device_ = &sim::Device::create(args_.board.options);
        sim::BootResult result = bootChosenBoard(*device_, args_.board);
        if (!result.finished()) {
            std::fprintf(stderr, "zan-sim: boot did not finish: %s\n%s",
                         sim::toString(result.run.end), result.run.report.c_str());
            return 2;
        }
        return 0;
    }

    bool makeAnswers() {
        for (const AnswerRule& rule : args_.answers) {
            // Looks the peer up in the running device, since the answering object needs the peer
            // itself and not just its name in the board description.
            auto* peer = sim::findPeer<sim::ScriptedPeer>(*device_, rule.uart);
            if (!peer) {
                std::fprintf(stderr, "zan-sim: --answer: UART '%s' has no scripted peer\n",
                             rule.uart.c_str());
                return false;
            }
            answers_.emplace_back(rule.uart, std::make_unique<sim::PeerAnswer>(
                                                 *device_, *peer, rule.request, rule.reply));
        }
        return true;
    }

    bool makePorts() {
        // Made before the ports, whose wake callback writes to it. Non-blocking, so neither a
        // wake-up nor the read that resets it can hold up its thread.
        host_wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (host_wake_ < 0) {
            std::perror("zan-sim: eventfd");
            return false;
        }
        for (const sim::ActiveDevice& a : device_->devices().active()) {
            // The same test as in portOfUart, so the names printed in the summary match the ports
            // bridged here.
            if (a.prefix != "COM" || a.name.empty()) continue;
            BridgedPort p;
            p.uart = uartOfPort(*device_, a);
            std::function<std::uint64_t()> overruns;
            if (p.uart) {
                // Captures the UART pointer by value, as p is moved into the vector afterwards. A
                // port without a UART passes an empty function instead.
                overruns = [uart = p.uart] { return uart->uart->counters().overruns; };
            }
            p.port = std::make_unique<PortBridge>(
                *device_, a.name, log_, [this] { wakeHost(); }, std::move(overruns));
            p.port->keepWhileClosed(args_.keepWhileClosed);
            ports_.push_back(std::move(p));
        }
        for (const LineOption& option : args_.lines) {
            bool known = false;
            // Each --line must name a port found after the boot; a misspelt number thus stops the
            // start instead of being silently ignored.
            for (const auto& p : ports_) known = known || p.port->name() == option.port;
            if (!known) {
                std::fprintf(stderr, "zan-sim: --line: the board has no port %s\n",
                             option.port.c_str());
                return false;
            }
        }
        return true;
    }

    // Opens every port as an application, with its --line settings; a port that cannot be
    // opened is left out.
    bool openPorts() {
        return runOnDevice(
            *device_, "bridge set-up",
            [&] {
                for (BridgedPort& p : ports_) {
                    // Gives a reason on failure and nothing on success. A failed port does not end
                    // the loop, so the others still open.
                    if (auto why = p.port->openPort()) {
                        p.refusal = p.uart ? *why
                                           : "a built-in port of the board that no driver of "
                                             "this card serves (" +
                                                 *why + ")";
                        continue;
                    }
                    // Every matching option is applied in the order given, so a port named twice
                    // gets both in turn. A refusal leaves the port open, which is how
                    // keepOpenPorts tells it from a port that could not be opened.
                    for (const LineOption& option : args_.lines) {
                        if (option.port != p.port->name()) continue;
                        if (auto why = p.port->setLine(option.line)) p.refusal = *why;
                    }
                }
            },
            60 * sim::kSecond);
    }

    bool keepOpenPorts() {
        log_.take();  // the set-up's own line changes are shown with each port below
        std::vector<BridgedPort> open;
        for (BridgedPort& p : ports_) {
            // Settings the user asked for and did not get are fatal, while a port that never
            // opened is only reported and dropped.
            if (!p.refusal.empty() && p.port->portOpen()) {
                std::fprintf(stderr, "zan-sim: %s %s\n", p.port->name().c_str(), p.refusal.c_str());
                return false;
            }
            if (!p.port->portOpen()) {
                std::printf("%s not bridged: %s\n", p.port->name().c_str(), p.refusal.c_str());
                continue;
            }
            open.push_back(std::move(p));
        }
        // From here on the list keeps its size and order until the summary clears it; the host
        // thread relies on that for its per-port counts.
        ports_ = std::move(open);
        if (ports_.empty()) {
            std::fprintf(stderr, "zan-sim: bridge: the board has no COM port to bridge\n");
            return false;
        }
        return true;
    }

    bool makeEndpoints() {
        // One kind of endpoint serves all ports of a run; announce() relies on this when it casts.
        if (args_.rfc2217Base) return makeSocketEndpoints(*args_.rfc2217Base);
        for (BridgedPort& p : ports_) {
            auto pty = std::make_unique<PtyEndpoint>(*p.port, log_);
            std::optional<std::string> why = pty->open();
            // The link is tried only once the terminal is open, and one failed port stops the
            // whole start.
            if (!why && !args_.linkDir.empty()) why = pty->makeLink(args_.linkDir);
            if (why) {
                std::fprintf(stderr, "zan-sim: %s %s\n", p.port->name().c_str(), why->c_str());
                return false;
            }
            p.endpoint = std::move(pty);
        }
        return true;
    }

    // BASE 0: ports the system picks, each announced.
    bool makeSocketEndpoints(std::uint32_t base) {
        for (BridgedPort& p : ports_) {
            // Base 5000 with "COM4:" gives 5004. The sum is kept in 32 bits so that the range test
            // below sees it whole.
            std::uint32_t tcpPort = base == 0 ? 0 : base + comNumber(p.port->name());
            auto socket = std::make_unique<Rfc2217Endpoint>(*p.port, log_);
            std::optional<std::string> why;
            // Tested before the cast to 16 bits, where 65536 would turn into 0 and ask for a port
            // the system picks.
            if (tcpPort > 65535) {
                why = "TCP port " + std::to_string(tcpPort) + " is beyond 65535";
            } else {
                why = socket->listen(static_cast<std::uint16_t>(tcpPort));
            }
            if (why) {
                std::fprintf(stderr, "zan-sim: %s %s\n", p.port->name().c_str(), why->c_str());
                return false;
            }
            p.endpoint = std::move(socket);
        }
        return true;
    }

    // With --trace: each port's lines from now until the bridge stops.
    bool startTraces() {
        if (args_.traceDir.empty()) return true;
        std::error_code error;
        // The error is not looked at: whether the folder exists afterwards is what counts, and the
        // next test tells.
        std::filesystem::create_directories(args_.traceDir, error);
        if (!std::filesystem::is_directory(args_.traceDir)) {
            std::fprintf(stderr, "zan-sim: --trace: %s is not a directory\n",
                         args_.traceDir.c_str());
            return false;
        }
        for (BridgedPort& p : ports_) {
            // A trace follows a UART's events, so a port without one gets none and writeTraces
            // passes it over.
            if (p.uart) {
                p.trace = std::make_unique<sim::SerialVcdTrace>(device_->events(), *p.uart->uart);
            }
        }
        return true;
    }

    void writeTraces() {
        for (BridgedPort& p : ports_) {
            if (!p.trace) continue;
            // Drops the colon from the name: folder "out" and "COM4:" give "out/COM4".
            std::string base =
                args_.traceDir + "/" + p.port->name().substr(0, p.port->name().size() - 1);
            // The view file refers to the trace by name, so it is written only after the trace
            // itself was.
            if (p.trace->write(base + ".vcd") &&
                p.trace->writeSaveFile(base + ".gtkw", base + ".vcd")) {
                std::printf("%s trace %s.vcd, GTKWave view %s.gtkw\n", p.port->name().c_str(),
                            base.c_str(), base.c_str());
            } else {
                std::printf("%s trace not written: %s.vcd cannot be written\n",
                            p.port->name().c_str(), base.c_str());
            }
        }
    }

    void announce() {
        for (BridgedPort& p : ports_) {
            std::printf("%s %s (%s)", p.port->name().c_str(), p.endpoint->where().c_str(),
                        p.port->lineSettings().c_str());
            if (p.uart) {
                std::printf(" UART %s, %s", p.uart->id.c_str(),
                            attachedTo(*device_, *p.uart).c_str());
            } else {
                std::printf(" no UART of the board behind it");
            }
            std::printf("\n");
            // What a terminal cannot carry, said where the user looks first.
            if (args_.rfc2217Base) {
                // Valid because makeEndpoints creates only this type when rfc2217Base is set.
                auto* socket = static_cast<Rfc2217Endpoint*>(p.endpoint.get());
                std::printf(
                    "%s   modem lines and break too: pyserial serial_for_url('%s'), "
                    "gensiot 'telnet(rfc2217),tcp,127.0.0.1,%u'\n",
                    p.port->name().c_str(), socket->where().c_str(),
                    static_cast<unsigned>(socket->tcpPort()));
            } else {
                std::printf(
                    "%s   data and line settings only: modem lines and break need the "
                    "rfc2217:// address (--rfc2217)\n",
                    p.port->name().c_str());
            }
            // Started only now, when its endpoint exists and its settings have been printed.
            p.port->start();
        }
        // The log is given the device time before the lag watch, which shares it, begins.
        log_.sawDeviceTime(device_->kernel().now());
        lag_ = std::make_unique<LagWatch>(device_->kernel(), log_);
        lag_->start();
        std::printf("bridge: ready; Ctrl-C stops it\n");
        // Lets a script that reads the output through a pipe see the ready line at once.
        std::fflush(stdout);
    }

    void wakeHost() {
        std::uint64_t one = 1;
        // The counter adds up, so several wake-ups before the next poll merge into one. The result
        // can be ignored: if the counter were full, the descriptor would be readable anyway and
        // the poll would return.
        [[maybe_unused]] ssize_t n = write(host_wake_, &one, sizeof one);
    }

    // The host I/O thread: every endpoint's descriptors and the wake-up count in one poll.
    void serveHost() {
        std::vector<pollfd> fds;
        // Remembers how many descriptors each endpoint gave this round, which is what lets the
        // flat poll list be cut up again below.
        std::vector<std::size_t> counts(ports_.size());
        while (!stop_) {
            // Rebuilt every round, because an endpoint may want other descriptors or events after
            // it has been served.
            fds.clear();
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                std::vector<pollfd> own = ports_[i].endpoint->pollFds();
                counts[i] = own.size();
                fds.insert(fds.end(), own.begin(), own.end());
            }
            // Always added last, so that fds.back() finds it whatever the endpoints contributed.
            fds.push_back({host_wake_, POLLIN, 0});
            // The timeout also bounds how late a terminal's new line settings (and a program
            // opening it) are seen; an endpoint gathering data may want to be served sooner.
            auto now = std::chrono::steady_clock::now();
            auto by = now + std::chrono::milliseconds(kSettingsPollMs);
            // The earliest wish wins: with one endpoint due in 2 ms, the poll waits 2 ms and not
            // the usual 5.
            for (const BridgedPort& p : ports_) by = std::min(by, p.endpoint->serviceBy());
            // A time already past would give a negative wait, which ppoll rejects, so it is raised
            // to zero: look and return at once.
            auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(by - now, std::chrono::steady_clock::duration::zero()));
            // Split into seconds and nanoseconds, as 5 ms gives 0 s and 5000000 ns. poll would
            // take whole milliseconds only, too coarse for an endpoint due sooner.
            timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
            ppoll(fds.data(), fds.size(), &timeout, nullptr);
            if (fds.back().revents & POLLIN) {
                // Reading resets the count to zero; otherwise the descriptor would stay readable
                // and the loop would spin.
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = read(host_wake_, &count, sizeof count);
            }
            std::size_t at = 0;
            for (std::size_t i = 0; i < ports_.size(); ++i) {
                // With counts 2 and 1, the first port gets entries 0 and 1, the second gets entry
                // 2, and entry 3 is the wake-up.
                std::vector<pollfd> own(fds.begin() + at, fds.begin() + at + counts[i]);
                at += counts[i];
                // Called even when none of its descriptors has an event, because new terminal
                // settings and gathered data are noticed by time alone.
                ports_[i].endpoint->service(own);
            }
            printLines(log_);
        }
    }

    // Three host threads take part: this one runs the kernel, one waits for a stop signal and one
    // serves the endpoints. All three meet at stop_.
    void serveInRealTime(sigset_t stopSignals) {
        sim::Kernel& kernel = device_->kernel();
        std::thread signals([&] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            // Set before the two wake-ups, so that whichever loop is woken finds it true and ends
            // instead of going round again.
            stop_ = true;
            kernel.requestStop();
            wakeHost();
        });
        std::thread host([this] { serveHost(); });
        kernel.setRealTimePacing(true);
        kernel.setExpectOutsideInput(true);
        while (!stop_) kernel.runUntil([&] { return stop_.load(); }, kMaxRequestTime);
        // Returns promptly, since stop_ is set only by that thread. The host thread sees the flag
        // after its current round at the latest.
        signals.join();
        host.join();
        // Takes the lines logged after the host thread's last print.
        printLines(log_);
    }

    // Closes the ports in virtual time: that ends the bridge's calls in progress.
    void shutDown() {
        sim::Kernel& kernel = device_->kernel();
        // Without pacing, the limits below are virtual time, so a 10 s bound does not mean 10 s of
        // waiting for the user.
        kernel.setRealTimePacing(false);
        kernel.setExpectOutsideInput(false);
        bool closed = runOnDevice(
            *device_, "bridge shut-down",
            [&] {
                // Stopped on the simulated thread along with the ports; its own thread is waited
                // for further down.
                if (lag_) lag_->stop();
                for (BridgedPort& p : ports_) p.port->closePort();
            },
            10 * sim::kSecond);
        // Waited for only if the closing finished. Otherwise calls may still be pending, and each
        // further wait could use up its whole limit.
        if (closed && lag_) kernel.runUntilFinished(lag_->thread(), 10 * sim::kSecond);
        for (BridgedPort& p : ports_) {
            // The ports' simulated threads run to their end here, before printSummary destroys the
            // objects they belong to.
            for (sim::ThreadId id : p.port->threads()) {
                if (closed) kernel.runUntilFinished(id, 10 * sim::kSecond);
            }
        }
        printLines(log_);
    }

    void printSummary() {
        for (BridgedPort& p : ports_) {
            std::printf("%s\n", p.port->summary().c_str());
            // An endpoint with nothing to report gives an empty text, and no blank line is printed
            // for it.
            std::string endpoint = p.endpoint->summary();
            if (!endpoint.empty()) std::printf("%s\n", endpoint.c_str());
        }
        if (lag_) {
            std::printf("bridge: the device was at most %.2f s behind real time",
                        static_cast<double>(lag_->worstLag()) / sim::kSecond);
            if (lag_->notices() > 0) {
                std::printf(", more than %.1f s %llu times",
                            static_cast<double>(LagWatch::kNoticeLag) / sim::kSecond,
                            static_cast<unsigned long long>(lag_->notices()));
            }
            std::printf("\n");
        }
        // Written after the shut-down, so the traces also hold what the lines did while the ports
        // closed.
        writeTraces();
        // Goes over all UARTs of the board, not just bridged ones, so the far end of a cable is
        // counted too.
        for (const sim::BoardUart* u : sim::boardUarts(*device_)) {
            const auto& c = u->uart->counters();
            std::string port = portOfUart(*device_, *u);
            std::printf("UART %s%s: %llu bytes sent, %llu received, %llu overruns\n", u->id.c_str(),
                        port.empty() ? "" : (" (" + port + ")").c_str(),
                        static_cast<unsigned long long>(c.bytesSent),
                        static_cast<unsigned long long>(c.bytesReceived),
                        static_cast<unsigned long long>(c.overruns));
        }
        for (const auto& [uart, a] : answers_) {
            // What the peer heard is shown in hex, since it may hold bytes that do not print.
            std::printf("peer %s: answered %llu times; heard %s\n", uart.c_str(),
                        static_cast<unsigned long long>(a->answers()), toHex(a->heard()).c_str());
        }
        std::printf("bridge: stopped\n");
        std::fflush(stdout);
        ports_.clear();  // removes the links
    }

    // Upper bound on one poll of the host thread, and with it on how late new terminal settings
    // are noticed.
    static constexpr int kSettingsPollMs = 5;

    BridgeArgs args_;
    sim::Device* device_ = nullptr;
    std::vector<std::pair<std::string, std::unique_ptr<sim::PeerAnswer>>> answers_;  // by UART id
    // Ports, endpoints and the lag watch are handed this log. It is declared before them and so is
    // destroyed after them.
    BridgeLog log_;
    // Negative until makePorts has created it; the destructor closes it only from then on.
    int host_wake_ = -1;
    std::vector<BridgedPort> ports_;
    // Null until announce() creates it, hence the tests in the shut-down and the summary.
    std::unique_ptr<LagWatch> lag_;
    // Atomic because the signal thread sets it while the kernel and host loops read it without a
    // lock.
    std::atomic<bool> stop_{false};
};

class BridgeCommand : public Command {
  public:
    void declare(OptionSet& options) override { options_.declare(options); }
    void prepare() override { args_ = options_.load(); }
    // Moves the arguments into the run, so one command object can run once after prepare().
    int run() override { return BridgeRun(std::move(args_)).run(); }

  private:
    BridgeOptions options_;
    BridgeArgs args_;
};

// The initialiser does the registering when the program starts; the command itself, with its
// options, is created only when the stored function is called.
const bool registered =
    addCommand({"bridge", "exposes each COM port as a host terminal, in real time",
                [] { return std::make_unique<BridgeCommand>(); }});

}  // namespace

}  // namespace zan::tools
