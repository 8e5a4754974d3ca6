// Real serial tools through the driver: `zan-sim bridge` exposes the COM ports of a booted board
// as host terminals in real time, and lrzsz, pyserial and stty use them as they would use serial
// ports. Two ports of one card are joined by a null-modem cable; a third has a scripted peer at
// 9600 7E1 that answers a request; a fourth has a loopback plug.
//
// These are the one place where wall time is real: every wait is bounded, nothing asserts on
// how long anything took. A test is skipped only when a tool it needs is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/work_folder.h"
#include "tests/support/zan_sim_program.h"

namespace {

using zan::test::ChildProcess;
using zan::test::hexOf;
using zan::test::kZanSim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// COM1: built in (no driver behind it); COM2: and COM3: are UARTs A and B, joined by a
// null-modem cable; COM4: is UART C with a scripted peer at 9600 7E1; COM5: (D) has a loopback
// plug (TX to RX, RTS to CTS, DTR to DSR and DCD).
const char* kBoard = R"({
  "active": [{"name": "COM1:", "key": "Drivers\\BuiltIn\\Serial", "prefix": "COM"}],
  "cards": [{"name": "isa-card",
    "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
               "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
    "uarts": [{"id": "A", "peer": {"type": "null_modem", "to": "B"}}, {"id": "B"},
              {"id": "C", "peer": {"type": "scripted",
                                   "format": {"baud": 9600, "data_bits": 7, "parity": "even"}}},
              {"id": "D", "peer": {"type": "loopback"}}]}]})";

std::vector<char> slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end with a bound; gives its exit status (nothing on time-out).
std::optional<int> runTool(const std::vector<std::string>& argv,
                           const ChildProcess::Options& options, std::chrono::seconds bound,
                           std::string* errors = nullptr) {
    ChildProcess child(argv, options);
    if (!child.started()) return std::nullopt;
    child.closeStdin();
    auto status = child.wait(bound);
    if (errors) *errors = child.errorOutput();
    return status;
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(work_.path() / "board.json") << kBoard; }
    void TearDown() override {
        if (bridge_) stop();
    }

    fs::path links() const { return work_.path() / "links"; }
    std::string link(const std::string& port) const { return (links() / port).string(); }

    // Starts the bridge and waits until it is ready; reads the port lines on the way.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kZanSim,   "bridge",
                                         "--board", (work_.path() / "board.json").string(),
                                         "--link",  links().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        bridge_ = std::make_unique<ChildProcess>(argv);
        ASSERT_TRUE(bridge_->started());
        auto ready = bridge_->readUntil("bridge: ready", 30s, &output_);
        ASSERT_TRUE(ready) << output_ << bridge_->errorOutput();
    }
    // Waits until the bridge has printed a line holding `needle`.
    void expectLine(const std::string& needle) {
        auto line = bridge_->readUntil(needle, 20s, &output_);
        EXPECT_TRUE(line) << "no line with '" << needle << "' in:\n"
                          << output_ << bridge_->errorOutput();
    }
    // Ctrl-C: the bridge closes its ports, prints what went through and removes its links.
    void stop() {
        bridge_->signal(SIGINT);
        while (auto line = bridge_->readLine(30s)) output_ += *line + "\n";
        EXPECT_EQ(bridge_->wait(30s), std::optional<int>(0)) << bridge_->errorOutput();
        EXPECT_NE(output_.find("\nbridge: stopped\n"), std::string::npos) << output_;
        EXPECT_FALSE(fs::exists(fs::symlink_status(link("COM2")))) << "links stay behind";
        bridge_.reset();
    }
    // Sets a terminal as a program would and waits for the port to follow.
    void stty(const std::string& port, const std::string& settings, const std::string& shows) {
        std::vector<std::string> argv = {"stty", "-F", link(port)};
        std::istringstream words(settings);
        for (std::string w; words >> w;) argv.push_back(w);
        std::string errors;
        ASSERT_EQ(runTool(argv, {}, 30s, &errors), std::optional<int>(0)) << errors;
        expectLine(port + ": " + shows);
    }

    // With --rfc2217 0: the URL the bridge announced for a port, e.g. rfc2217://127.0.0.1:40111.
    std::string url(const std::string& port) const {
        std::string head = "\n" + port + ": rfc2217://";
        std::size_t at = ("\n" + output_).find(head);
        if (at == std::string::npos) return "";
        std::size_t from = at + head.size() - 1 - std::string("rfc2217://").size();
        return output_.substr(from, output_.find(' ', from) - from);
    }
    std::string tcpAddress(const std::string& port) const {
        std::string u = url(port);
        return u.empty() ? "" : u.substr(std::string("rfc2217://").size());
    }

    zan::test::WorkFolder work_;
    std::unique_ptr<ChildProcess> bridge_;
    std::string output_;
};

// --- ZMODEM through two bridged ports -------------------------------------------------------

class BridgeZmodem : public Bridge, public ::testing::WithParamInterface<int> {
  protected:
    // Sends a 256 KiB random file with sz on `from` and receives it with rz on `to`; checks it
    // arrived byte for byte and that the receiving UART never overran.
    void transfer(const std::string& from, const std::string& to) {
        std::vector<char> data(256 * 1024);
        std::mt19937 random(20240611);
        for (char& c : data) c = static_cast<char>(random());
        fs::path file = work_.path() / "random.bin";
        std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        fs::create_directories(work_.path() / "received");

        ChildProcess rz({"rz", "-y", "-b"}, {to, to, (work_.path() / "received").string()});
        ChildProcess sz({"sz", "-b", file.string()}, {from, from, ""});
        ASSERT_TRUE(rz.started() && sz.started());
        rz.closeStdin();
        sz.closeStdin();
        auto sent = sz.wait(120s);
        // sz flushes its terminal as it exits: its final "OO" may never reach rz, which would
        // then wait out 30 s of its own before it ends, successfully, with the whole file. The
        // sign-off goes again, as sz meant it, so rz ends at once either way.
        signOff(from);
        auto received = rz.wait(120s);
        EXPECT_EQ(sent, std::optional<int>(0)) << sz.errorOutput().substr(0, 2000);
        EXPECT_EQ(received, std::optional<int>(0)) << rz.errorOutput().substr(0, 2000);
        std::vector<char> got = slurp(work_.path() / "received" / "random.bin");
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "the received file differs";

        stop();
        // Nothing was lost on the way: the receiving UART never overran.
        EXPECT_NE(output_.find("UART B (COM3:): "), std::string::npos) << output_;
        EXPECT_NE(output_.find(" 0 overruns\nUART C"), std::string::npos) << output_;
    }
    static bool haveLrzsz() { return ChildProcess::onPath("sz") && ChildProcess::onPath("rz"); }
    // ZMODEM's "over and out" after the last file, written to the sender's terminal.
    static void signOff(const std::string& terminal) {
        int fd = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY);
        ASSERT_GE(fd, 0) << terminal << ": errno " << errno;
        EXPECT_EQ(::write(fd, "OO", 2), 2) << "errno " << errno;
        ::close(fd);
    }
};

TEST_P(BridgeZmodem, SzAndRzMoveARandomFileThroughBothPortsWithRtsCtsByteForByte) {
    if (!haveLrzsz() || !ChildProcess::onPath("stty")) {
        GTEST_SKIP() << "lrzsz or stty is not installed";
    }
    const std::string baud = std::to_string(GetParam());
    start();
    stty("COM2", baud + " crtscts raw -echo", "line settings " + baud + " 8N1 RTS/CTS");
    stty("COM3", baud + " crtscts raw -echo", "line settings " + baud + " 8N1 RTS/CTS");
    transfer(link("COM2"), link("COM3"));
}

// The same over the RFC 2217 server: socat joins a pseudo-terminal of its own to each port's
// TCP port, as a plain byte stream; the line settings come from the command line.
TEST_F(BridgeZmodem, SzAndRzMoveARandomFileOverRfc2217ThroughSocat) {
    if (!haveLrzsz() || !ChildProcess::onPath("socat")) {
        GTEST_SKIP() << "lrzsz or socat is not installed";
    }
    start(
        {"--rfc2217", "0", "--line", "COM2=115200,8N1,rtscts", "--line", "COM3=115200,8N1,rtscts"});
    std::vector<std::unique_ptr<ChildProcess>> socats;
    for (const char* port : {"COM2", "COM3"}) {
        ASSERT_NE(tcpAddress(port), "") << output_;
        std::string pty = (work_.path() / (std::string("socat-") + port)).string();
        socats.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            "socat", "PTY,link=" + pty + ",raw,echo=0", "TCP:" + tcpAddress(port)}));
        ASSERT_TRUE(socats.back()->started());
        expectLine(std::string(port) + ": client 127.0.0.1:");
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(pty) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(pty)) << socats.back()->errorOutput();
    }
    transfer((work_.path() / "socat-COM2").string(), (work_.path() / "socat-COM3").string());
    for (auto& s : socats) s->signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Rates, BridgeZmodem, ::testing::Values(115200, 460800),
                         [](const auto& info) { return std::to_string(info.param); });

// --- pyserial against a scripted peer ----------------------------------------------------------

// A python3 that has pyserial, or empty.
std::string pythonWithSerial() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
        if (candidate[0] == '/' ? access(candidate, X_OK) != 0 : !ChildProcess::onPath(candidate))
            continue;
        if (runTool({candidate, "-c", "import serial"}, {}, 60s) == std::optional<int>(0)) {
            return candidate;
        }
    }
    return "";
}

// Runs a python script to its end with a bound; gives its exit status and what it printed.
struct ScriptRun {
    std::optional<int> status;
    std::string output;
    std::string errors;
};
ScriptRun runScript(const std::string& python, const std::string& script,
                    const std::vector<std::string>& args, std::chrono::seconds bound) {
    std::vector<std::string> argv = {python, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    ScriptRun run;
    if (!child.started()) return run;
    child.closeStdin();
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        run.output += *line + "\n";
    }
    run.status = child.wait(5s);
    run.errors = child.errorOutput();
    return run;
}

TEST_F(Bridge, PyserialAt9600_7E1ExchangesARequestAndAReplyWithAScriptedPeer) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    // The port starts at 19200 7E1: a terminal shows its rate but not its word format, so the
    // format comes from the command line and the rate from the script.
    start({"--line", "COM4=19200,7E1", "--answer", "C:" + hexOf("PING\r") + ":" + hexOf("PONG\r")});
    const std::string script =
        "import serial, sys\n"
        "port = serial.Serial(sys.argv[1], 9600, bytesize=serial.SEVENBITS,\n"
        "                     parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_ONE,\n"
        "                     timeout=20)\n"
        "port.write(b'PING\\r')\n"
        "reply = port.read_until(b'\\r')\n"
        "print('reply', reply.decode('ascii', 'replace').strip())\n"
        "sys.exit(0 if reply == b'PONG\\r' else 1)\n";
    ChildProcess py({python, "-c", script, link("COM4")});
    ASSERT_TRUE(py.started());
    py.closeStdin();
    auto said = py.readLine(60s);
    EXPECT_EQ(py.wait(60s), std::optional<int>(0)) << py.errorOutput();
    EXPECT_EQ(said, std::optional<std::string>("reply PONG")) << py.errorOutput();
    expectLine("COM4: line settings 9600 7E1");

    stop();
    // The peer took the request off the line cleanly, once, and answered once.
    EXPECT_NE(output_.find("peer C: answered 1 times; heard " + hexOf("PING\r") + "\n"),
              std::string::npos)
        << output_;
}

// --- Terminal settings to the port ---------------------------------------------------------------

TEST_F(Bridge, TerminalRateStopBitsAndHandshakeBecomeThePortsLineSettings) {
    if (!ChildProcess::onPath("stty")) GTEST_SKIP() << "stty is not installed";
    start();
    // Every port says what is behind it, and one that is not bridged says why in words.
    for (const char* said :
         {"COM1: not bridged: a built-in port of the board that no driver of this card serves "
          "(open failed with error 50)",
          "(9600 8N1) UART A, null-modem cable to COM3: (UART B)\n",
          "(9600 8N1) UART B, null-modem cable to COM2: (UART A)\n",
          "(9600 8N1) UART C, scripted peer\n", "(9600 8N1) UART D, loopback plug\n"}) {
        EXPECT_NE(output_.find(said), std::string::npos) << said << " not in:\n" << output_;
    }
    EXPECT_NE(output_.find("COM5: /dev/pts/"), std::string::npos) << output_;
    struct Case {
        const char* settings;
        const char* shows;
    };
    const Case cases[] = {
        {"115200 crtscts", "line settings 115200 8N1 RTS/CTS"},
        {"1500000 -crtscts", "line settings 1500000 8N1"},
        {"57600 cstopb", "line settings 57600 8N2"},
        // A rate the UART does not have is refused; the port keeps what it had.
        {"500000", "line settings 500000 8N2 refused with error 87; keeping 57600 8N2"},
        {"9600 -cstopb", "line settings 9600 8N1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        stty("COM5", c.settings, c.shows);
    }
}

// --- Closing and reopening, writing faster than the line --------------------------------------

// Writes all of data to path, opened for this alone; false on any failure.
bool writeAll(const std::string& path, const std::vector<std::uint8_t>& data) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return done == data.size();
}

TEST_F(Bridge, AProgramThatClosesAndReopensItsTerminalLosesNothing) {
    if (!ChildProcess::onPath("stty")) GTEST_SKIP() << "stty is not installed";
    start();
    stty("COM2", "115200 crtscts raw -echo", "line settings 115200 8N1 RTS/CTS");
    stty("COM3", "115200 crtscts raw -echo", "line settings 115200 8N1 RTS/CTS");

    // Each byte a function of its place: one comparison finds a byte lost, doubled or moved.
    std::vector<std::uint8_t> stream(16 * 1024);
    for (std::size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<std::uint8_t>((i & 0xFF) ^ ((i >> 8) * 0x1D));
    }
    // The far end is open first: what reaches a port while nobody has it is lost.
    int fd = open(link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    expectLine("COM3: a program opened the port");
    // Two programs one after the other, each much faster than the line, each closing the
    // terminal before the port has sent what it wrote.
    std::vector<std::uint8_t> first(stream.begin(), stream.begin() + 8192);
    std::vector<std::uint8_t> second(stream.begin() + 8192, stream.end());
    ASSERT_TRUE(writeAll(link("COM2"), first));
    ASSERT_TRUE(writeAll(link("COM2"), second));

    std::vector<std::uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.size() < stream.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        std::uint8_t chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    close(fd);
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "the stream arrived changed";
}

// A program that holds its terminal open and reads nothing, on a line without flow control:
// the bridge's buffer fills, then the receive ring, then the UART's FIFO overruns. The loss is
// warned of and counted under its cause.
TEST_F(Bridge, AnOverrunBehindAProgramThatDoesNotReadIsCountedAsTheBridgesBufferFull) {
    if (!ChildProcess::onPath("stty")) GTEST_SKIP() << "stty is not installed";
    start();
    stty("COM2", "921600 -crtscts raw -echo", "line settings 921600 8N1");
    stty("COM3", "921600 -crtscts raw -echo", "line settings 921600 8N1");
    int idle = open(link("COM3").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(idle, 0);
    expectLine("COM3: a program opened the port");
    // Far more than the terminal, the bridge and the ring hold together.
    std::vector<std::uint8_t> flood(256 * 1024, 0x55);
    ASSERT_TRUE(writeAll(link("COM2"), flood));
    expectLine("COM3: warning: receive overrun on receive (the bridge's buffer was full");
    close(idle);
    stop();
    EXPECT_NE(output_.find(" overruns with the bridge's buffer full ("), std::string::npos)
        << output_;
}

// --- Flushes and settings during a long write ---------------------------------------------------

// On the loopback plug: a slow write is discarded by an output flush, and nothing of it reaches
// the line (or comes back) after the flush; the next program reads only its own bytes. The
// same script runs against the terminal and against the RFC 2217 server.
const char* kFlushScript =
    "import serial, sys, time\n"
    "url = sys.argv[1]\n"
    "port = serial.serial_for_url(url, 300, timeout=0)\n"
    "port.write(bytes(range(256)) * 4)\n"
    "time.sleep(1)\n"
    "port.reset_output_buffer()\n"
    "port.baudrate = 115200\n"
    "time.sleep(0.3)\n"
    "port.close()\n"
    "port = serial.serial_for_url(url, 9600, timeout=5)\n"
    "port.write(b'hello')\n"
    "got = port.read(5)\n"
    "port.timeout = 1\n"
    "rest = port.read(2048)\n"
    "print('got', got.hex(), 'then', len(rest))\n";

TEST_F(Bridge, AnOutputFlushOnTheTerminalDiscardsTheRunningWriteAndWhatTheBridgeHolds) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    start();
    ScriptRun run = runScript(python, kFlushScript, {link("COM5")}, 60s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "got " + hexOf("hello") + " then 0\n") << run.errors;
    expectLine("COM5: line settings 115200 8N1");
    stop();
    // At 300 baud only the first second of the write went out; the rest was discarded.
    EXPECT_NE(output_.find(" discarded by purges;"), std::string::npos) << output_;
}

// A rate change in the middle of a write that would take half a minute at the old rate: the
// port follows at once, and what was written after the change comes back at the new rate.
TEST_F(Bridge, ARateChangeDuringALongWriteTakesEffectAtOnce) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    start();
    const std::string script =
        "import serial, sys, time\n"
        "port = serial.Serial(sys.argv[1], 300, timeout=0)\n"
        "port.reset_input_buffer()\n"
        "port.write(b'x' * 1024)\n"
        "time.sleep(0.5)\n"
        "port.baudrate = 115200\n"
        "start = time.monotonic()\n"
        "port.write(b'<after the change>')\n"
        "got = b''\n"
        "while not got.endswith(b'<after the change>') and time.monotonic() - start < 20:\n"
        "    got += port.read(4096)\n"
        "    time.sleep(0.01)\n"
        "print('ends', got[-18:].decode('ascii', 'replace'))\n"
        "print('fast', time.monotonic() - start < 15)\n";
    ScriptRun run = runScript(python, script, {link("COM5")}, 60s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "ends <after the change>\nfast True\n") << run.errors;
    expectLine("COM5: line settings 115200 8N1");
}

// --- RFC 2217 ---------------------------------------------------------------------------------

TEST_F(Bridge, AnOutputFlushOverRfc2217DiscardsTheRunningWriteAndWhatTheBridgeHolds) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(url("COM5"), "") << output_;
    ScriptRun run = runScript(python, kFlushScript, {url("COM5")}, 60s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "got " + hexOf("hello") + " then 0\n") << run.errors;
    stop();
    EXPECT_NE(output_.find(" discarded by purges;"), std::string::npos) << output_;
}

// Raw TCP clients of the bridge's ports: one sends its bytes and goes; the other connects,
// waits for a line on its input (sent once the bridge has seen it connect), then reads until
// it has the bytes it expects and prints them in hex.
const char* kSendAndGo = R"(
import socket, sys
host, port = sys.argv[1].split(':')
s = socket.create_connection((host, int(port)), timeout=20)
s.sendall(bytes.fromhex(sys.argv[2]))
s.close()
)";
const char* kReceive = R"(
import socket, sys
host, port = sys.argv[1].split(':')
s = socket.create_connection((host, int(port)), timeout=30)
sys.stdin.readline()
want = bytes.fromhex(sys.argv[2])
got = b''
while not got.endswith(want):
    more = s.recv(256)
    if not more:
        break
    got += more
print(got.hex())
)";

class BridgeClients : public Bridge {
  protected:
    void SetUp() override {
        Bridge::SetUp();
        python_ = pythonWithSerial();
    }
    // `data` from a client of `from` that goes at once, received by a client of `to` that was
    // there first; gives what that client got, in hex.
    std::string sendWhileConnected(const std::string& from, const std::string& to,
                                   const std::string& data) {
        ChildProcess receiver({python_, "-c", kReceive, tcpAddress(to), hexOf(data)});
        EXPECT_TRUE(receiver.started());
        expectLine(to + ": client 127.0.0.1:");
        receiver.writeLine("go");
        ScriptRun sent = runScript(python_, kSendAndGo, {tcpAddress(from), hexOf(data)}, 60s);
        EXPECT_EQ(sent.status, std::optional<int>(0)) << sent.errors;
        auto line = receiver.readLine(60s);
        EXPECT_EQ(receiver.wait(60s), std::optional<int>(0)) << receiver.errorOutput();
        return line.value_or("");
    }
    std::string python_;
};

// A client that speaks no Telnet gets a plain byte stream, 0xFF included; what it sent before it
// went away still goes out, to the far port of the null-modem cable.
TEST_F(BridgeClients, ARawTcpClientIsAPlainByteStreamAndNothingItSentIsLostWhenItGoes) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(tcpAddress("COM2"), "") << output_;
    const std::string data = std::string("\xff\xff\x00\x01\xfe\xfd\xfa\xf0", 8) + "plain stream";
    EXPECT_EQ(sendWhileConnected("COM2", "COM3", data), hexOf(data));
}

// --- A port's life follows the host side ---------------------------------------------------------

// What arrives while no client has the port is dropped and counted, as a closed port loses it;
// the next client reads only what came after it connected.
TEST_F(BridgeClients, WhatArrivesWhileNoClientHasThePortNeverReachesTheNextClient) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(tcpAddress("COM3"), "") << output_;
    ScriptRun stale =
        runScript(python_, kSendAndGo, {tcpAddress("COM2"), hexOf(std::string(100, 's'))}, 60s);
    ASSERT_EQ(stale.status, std::optional<int>(0)) << stale.errors;
    expectLine("COM3: dropped 100 bytes that arrived while no program had the port");
    EXPECT_EQ(sendWhileConnected("COM2", "COM3", "fresh"), hexOf("fresh"));
    stop();
    EXPECT_NE(output_.find("COM3: 0 bytes from the host to the port, 5 bytes from the port to the "
                           "host; lost: 100 bytes dropped while no program had the port"),
              std::string::npos)
        << output_;
}

// A program that leaves bytes unread in its terminal and closes it: the next program, which
// does not flush on open (rz does not), reads none of them.
TEST_F(Bridge, BytesLeftInAClosedTerminalNeverReachTheNextProgram) {
    start();
    auto openRaw = [&] {
        int fd = open(link("COM5").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    };
    int first = openRaw();
    ASSERT_GE(first, 0);
    // 53 bytes through the loopback plug, left unread in the terminal.
    const std::string left(53, 'L');
    ASSERT_EQ(write(first, left.data(), left.size()), static_cast<ssize_t>(left.size()));
    int waiting = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waiting < 53 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{first, POLLIN, 0};
        poll(&p, 1, 100);
        ioctl(first, TIOCINQ, &waiting);
    }
    ASSERT_EQ(waiting, 53);
    close(first);
    expectLine("COM5: dropped ");

    int second = openRaw();
    ASSERT_GE(second, 0);
    ASSERT_EQ(write(second, "fresh", 5), 5);
    std::string got;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (got.find("fresh") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{second, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char chunk[256];
        ssize_t n = read(second, chunk, sizeof chunk);
        if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    close(second);
    EXPECT_EQ(got, "fresh");
}

// pyserial's RFC 2217 client on the loopback plug: every line setting, the modem lines through
// the plug, breaks, an input purge, 64 KiB of binary data (every byte value, 0xFF doubled on
// the way) at 115200, and a rate the UART does not have.
TEST_F(Bridge, PyserialOverRfc2217SetsTheLineAndSeesTheModemLinesThroughTheLoopbackPlug) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(url("COM5"), "") << output_;
    const std::string script = R"(
import os, serial, socket, struct, sys, time
port = serial.serial_for_url(sys.argv[1], 115200, timeout=5)
def lines(what):
    time.sleep(0.3)
    print(what, int(port.cts), int(port.dsr), int(port.cd), int(port.ri))
lines('start')
port.rts = False
lines('rts off')
port.dtr = False
lines('dtr off')
port.rts = True
port.dtr = True
lines('both on')
for size in (5, 6, 7, 8):
    port.bytesize = size
for parity in 'OEMSN':
    port.parity = parity
for stop in (2, 1.5, 1):
    port.stopbits = stop
port.rtscts = True
port.rtscts = False
port.xonxoff = True
port.xonxoff = False
# A break on the line comes back through the plug as a break on the receive side.
port.rfc2217_send_subnegotiation(serial.rfc2217.SET_LINESTATE_MASK, b'\x10')
port.break_condition = True
time.sleep(0.2)
port.break_condition = False
time.sleep(0.3)
print('break seen', int(port._linestate & 0x10 != 0))
# What came back and waits is purged; what follows arrives alone.
port.write(b'stale bytes')
time.sleep(0.3)
port.reset_input_buffer()
port.write(b'fresh')
print('after input purge', port.read(5), port.read(64) if False else '')
data = bytes(range(256)) * 64 + os.urandom(65536 - 256 * 64)
start = time.monotonic()
port.write(data)
got = b''
while len(got) < len(data):
    chunk = port.read(len(data) - len(got))
    if not chunk:
        break
    got += chunk
print('64 KiB back', int(got == data), len(got))
try:
    port.baudrate = 500000
    print('500000 taken')
except (ValueError, serial.SerialException):
    print('500000 refused')
port.close()
# The answer to a refused rate names the rate the port keeps.
host, tcp = sys.argv[2].split(':')
raw = socket.create_connection((host, int(tcp)), timeout=5)
raw.sendall(bytes([255, 251, 44]) + bytes([255, 250, 44, 1]) + struct.pack('!I', 500000) +
            bytes([255, 240]))
seen = b''
answer = bytes([255, 250, 44, 101])
while answer not in seen or not seen.endswith(bytes([255, 240])):
    more = raw.recv(256)
    if not more:
        break
    seen += more
at = seen.find(answer) + len(answer)
print('answered', struct.unpack('!I', seen[at:at + 4])[0])
)";
    ScriptRun run = runScript(python, script, {url("COM5"), tcpAddress("COM5")}, 90s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output,
              "start 1 1 1 0\n"
              "rts off 0 1 1 0\n"
              "dtr off 0 0 0 0\n"
              "both on 1 1 1 0\n"
              "break seen 1\n"
              "after input purge b'fresh' \n"
              "64 KiB back 1 65536\n"
              "500000 refused\n"
              "answered 115200\n")
        << run.errors;
    stop();
    for (const char* said :
         {"COM5: line settings 115200 5N1", "COM5: line settings 115200 6N1",
          "COM5: line settings 115200 7N1", "COM5: line settings 115200 8O1",
          "COM5: line settings 115200 8E1", "COM5: line settings 115200 8M1",
          "COM5: line settings 115200 8S1", "COM5: line settings 115200 8N2",
          "COM5: line settings 115200 8N1.5", "COM5: line settings 115200 8N1 RTS/CTS",
          "COM5: line settings 115200 8N1 XON/XOFF",
          "COM5: line settings 500000 8N1 refused with error 87; keeping 115200 8N1",
          "COM5: client 127.0.0.1:"}) {
        EXPECT_NE(output_.find(said), std::string::npos) << said << " not in:\n" << output_;
    }
}

// --- Warnings ----------------------------------------------------------------------------------

// A peer that sends characters with bad stop bits: the bridge warns at once, then at most once
// a second, the next warning counting those it held back.
TEST_F(Bridge, LineErrorsAreWarnedAtOnceAndAtMostOnceASecond) {
    std::ofstream(work_.path() / "board.json") << R"({
      "cards": [{"name": "isa-card",
        "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                   "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
        "uarts": [{"id": "A", "peer": {"type": "scripted",
                   "format": {"baud": 9600},
                   "script": [{"at_ms": 8000, "send_framing_error": [65]},
                              {"at_ms": 8100, "send_framing_error": [66]},
                              {"at_ms": 8200, "send_framing_error": [67]},
                              {"at_ms": 9600, "send_framing_error": [68]}]}}]}]})";
    start();
    expectLine("COM1: warning: framing error on receive");
    expectLine("COM1: warning: framing error on receive (and 2 more since the last warning)");
}

// --- Traces ------------------------------------------------------------------------------------

TEST_F(Bridge, TraceWritesEachPortsLinesWithTheirBytesAndASaveFileWhenItStops) {
    fs::path traces = work_.path() / "traces";
    start({"--trace", traces.string()});
    int fd = open(link("COM5").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    ASSERT_EQ(write(fd, "trace", 5), 5);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char chunk[64];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    EXPECT_EQ(got, "trace");
    stop();
    EXPECT_NE(output_.find("COM5: trace " + (traces / "COM5").string() + ".vcd"), std::string::npos)
        << output_;
    std::ifstream in(traces / "COM5.vcd");
    std::string vcd((std::istreambuf_iterator<char>(in)), {});
    // Through the loopback plug: each byte on TX and again on RX.
    for (const char* change : {"s0x74=t %\n", "s0x65=e %\n", "s0x74=t &\n", "s0x65=e &\n"}) {
        EXPECT_NE(vcd.find(change), std::string::npos) << change;
    }
    EXPECT_TRUE(fs::exists(traces / "COM5.gtkw"));
    EXPECT_TRUE(fs::exists(traces / "COM2.vcd"));
}

// pyserial's own non-blocking loopback over rfc2217://: each 16-byte block written comes back
// whole, gathered into segments, with in_waiting counting its bytes. (pyserial's client gives
// one byte per non-blocking read whatever the server sends, so the block is read until
// in_waiting is 0.)
TEST_F(Bridge, PyserialsNonBlockingLoopbackOverRfc2217GetsEachBlockWhole) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 with pyserial is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(url("COM5"), "") << output_;
    const std::string script = R"(
import serial, sys, time
port = serial.serial_for_url(sys.argv[1], 9600, timeout=0)
bad = 0
for start in range(0, 256, 16):
    block = bytes(range(start, start + 16))
    port.write(block)
    end = time.monotonic() + 20
    while port.in_waiting < len(block) and time.monotonic() < end:
        time.sleep(0.01)
    time.sleep(0.05)
    waiting = port.in_waiting
    got = b''
    while port.in_waiting:
        got += port.read(port.in_waiting)
    if waiting != len(block) or got != block:
        bad += 1
        print('block', start, 'waiting', waiting, 'got', got.hex())
print('bad blocks', bad, 'then', port.read(1))
port.close()
)";
    ScriptRun run = runScript(python, script, {url("COM5")}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "bad blocks 0 then b''\n") << run.errors;
    stop();
    // Gathered: far fewer segments than bytes.
    // 257 bytes on the wire: the 0xFF of the data is doubled.
    const std::string said = "COM5: 257 bytes to RFC 2217 clients in ";
    std::size_t at = output_.find(said);
    ASSERT_NE(at, std::string::npos) << output_;
    std::size_t segments = std::stoul(output_.substr(at + said.size()));
    EXPECT_LE(segments, 64u) << output_;
}

// A Telnet client of its own on the loopback plug: the modem-state mask holds notifications back,
// a notification carries the state and its deltas, and flow-control suspend holds the port's
// data back until resume.
TEST_F(Bridge, Rfc2217MasksAndFlowControlSuspendHoldBackWhatTheyShould) {
    std::string python = pythonWithSerial();
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    ASSERT_NE(tcpAddress("COM5"), "") << output_;
    const std::string script = R"(
import socket, sys, time
IAC, SB, SE, WILL, COM = 255, 250, 240, 251, 44
host, port = sys.argv[1].split(':')
s = socket.create_connection((host, int(port)), timeout=10)
s.settimeout(0.5)
def sub(code, value=b''):
    value = value.replace(b'\xff', b'\xff\xff')
    s.sendall(bytes([IAC, SB, COM, code]) + value + bytes([IAC, SE]))
def take(seconds=0.8):
    got, end = b'', time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            more = s.recv(4096)
        except socket.timeout:
            continue
        if not more:
            break
        got += more
    return got
def notes(got, code):
    out, at = [], 0
    head = bytes([IAC, SB, COM, code])
    while True:
        at = got.find(head, at)
        if at < 0:
            return out
        out.append(got[at + 4])
        at += 5
s.sendall(bytes([IAC, WILL, COM]))
print('first', ['%02x' % v for v in notes(take(), 107)])
sub(11, b'\x00')                      # modem-state mask 0
sub(5, b'\x09')                       # DTR off: DSR and DCD drop through the plug
got = take()
print('masked', notes(got, 107), 'mask', notes(got, 111), 'dtr', notes(got, 105))
sub(11, b'\xff')
sub(5, b'\x08')                       # DTR on again
print('notified', ['%02x' % v for v in notes(take(), 107)])
sub(8)                                # suspend: the port's data waits
s.sendall(b'held')
print('while suspended', take().count(b'held'))
sub(9)                                # resume
print('after resume', take().count(b'held'))
)";
    ScriptRun run = runScript(python, script, {tcpAddress("COM5")}, 60s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output,
              "first ['b0']\n"
              "masked [] mask [0] dtr [9]\n"
              "notified ['ba']\n"
              "while suspended 0\n"
              "after resume 1\n")
        << run.errors;
}

// --- Hostile RFC 2217 clients --------------------------------------------------------------------

// Python helpers for the clients below: the bridge's resident memory, a Telnet connection that
// agrees the COM-PORT-OPTION, and a subnegotiation.
const char* kHostile = R"(
import socket, struct, sys, time
IAC, SB, SE, WILL, COM = 255, 250, 240, 251, 44
def rss_kib(pid):
    for line in open('/proc/%s/status' % pid):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
def connect(address):
    host, port = address.split(':')
    s = socket.create_connection((host, int(port)), timeout=30)
    s.sendall(bytes([IAC, WILL, COM]))
    return s
def sub(code, value=b''):
    return bytes([IAC, SB, COM, code]) + value.replace(b'\xff', b'\xff\xff') + bytes([IAC, SE])
def answer(s, code, seconds=60):
    got, head, end = b'', bytes([IAC, SB, COM, code + 100]), time.monotonic() + seconds
    s.settimeout(1)
    while time.monotonic() < end:
        at = got.find(head)
        if at >= 0 and got.find(bytes([IAC, SE]), at) > 0:
            return got[at + 4:got.find(bytes([IAC, SE]), at)]
        try:
            more = s.recv(65536)
        except socket.timeout:
            continue
        if not more:
            break
        got += more
    return None
)";

std::string hostile(const std::string& body) {
    return std::string(kHostile) + body;
}

// Growth of the bridge's memory that a storm must stay below, in MiB. AddressSanitizer keeps
// what is freed in quarantine for a while, so under it memory says nothing of what is kept.
std::string memoryBoundMiB() {
#if defined(__SANITIZE_ADDRESS__)
    return "1000000";
#else
    return "8";
#endif
}

// An unterminated subnegotiation of 32 MiB costs the bridge no memory, is said once in the log,
// and the client is served as usual once it ends it.
TEST_F(BridgeClients, AnUnterminatedSubnegotiationIsBoundedAndDropped) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    const std::string script = hostile(R"(
pid, s = sys.argv[2], connect(sys.argv[1])
before = rss_kib(pid)
s.sendall(bytes([IAC, SB, COM, 1]))
chunk = b'\x01' * 65536
for i in range(512):
    s.sendall(chunk)
s.sendall(bytes([IAC, SE]) + sub(1, struct.pack('!I', 0)))
rate = answer(s, 1)
print('grew', (rss_kib(pid) - before) // 1024 >= int(sys.argv[3]),
      'answered', struct.unpack('!I', rate)[0])
)");
    ScriptRun run =
        runScript(python_, script,
                  {tcpAddress("COM5"), std::to_string(bridge_->pid()), memoryBoundMiB()}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "grew False answered 9600\n") << run.errors;
    expectLine("sent a subnegotiation longer than 256 bytes; dropped");
}

// A client that floods requests and never reads their answers is no longer read once its
// answers pile up, so the bridge's memory stays put; then it is disconnected.
TEST_F(BridgeClients, AClientThatReadsNoAnswersIsHeldBackThenDisconnected) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    const std::string script = hostile(R"(
pid, s = sys.argv[2], connect(sys.argv[1])
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
before = rss_kib(pid)
requests = sub(0) * 1024
s.settimeout(3)
sent = 0
try:
    while sent < 16 * 1024 * 1024:
        s.sendall(requests)
        sent += len(requests)
except (socket.timeout, OSError):
    pass
print('held back', sent < 16 * 1024 * 1024,
      'grew', (rss_kib(pid) - before) // 1024 >= int(sys.argv[3]))
import select
poller = select.poll()
poller.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
gone, end = False, time.monotonic() + 60
while not gone and time.monotonic() < end:
    gone = any(e & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
               for fd, e in poller.poll(500))
print('disconnected', gone)
)");
    ScriptRun run =
        runScript(python_, script,
                  {tcpAddress("COM5"), std::to_string(bridge_->pid()), memoryBoundMiB()}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "held back True grew False\ndisconnected True\n") << run.errors;
    expectLine("disconnected: it has not read its answers for 10 s");
}

// 1638 rate changes left behind by a client that goes: the port applies them as one request,
// and the next client's own change is answered at once rather than after all of them.
TEST_F(BridgeClients, ARunOfSettingsChangesIsAppliedAsOneAndTheNextClientWaitsForNone) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    const std::string script = hostile(R"(
s = connect(sys.argv[1])
storm = b''.join(sub(1, struct.pack('!I', 19200 if i % 2 else 38400)) for i in range(1638))
s.sendall(storm)
s.close()
t = connect(sys.argv[1])
t.sendall(sub(1, struct.pack('!I', 57600)))
start = time.monotonic()
rate = None
while rate != 57600:
    got = answer(t, 1)
    rate = struct.unpack('!I', got)[0] if got else None
    if rate is None:
        break
print('answered', rate)
sys.stderr.write('next client answered after %.3f s\n' % (time.monotonic() - start))
)");
    ScriptRun run = runScript(python_, script, {tcpAddress("COM5")}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "answered 57600\n") << run.errors;
    stop();
    std::size_t applied = 0;
    for (std::size_t at = output_.find("COM5: line settings "); at != std::string::npos;
         at = output_.find("COM5: line settings ", at + 1)) {
        ++applied;
    }
    // The first change, the rest merged into one, and the next client's (which may join them).
    EXPECT_GE(applied, 1u) << output_;
    EXPECT_LE(applied, 3u) << output_;
}

// Every line setting and SET-CONTROL value is answered with what the port has once it is done: a
// query (0, or a value the option does not have) with what is in force, a change with what the
// port took, DCD/DTR/DSR flow control (not offered) with the flow control in force.
TEST_F(BridgeClients, EachSettingIsAnsweredWithWhatThePortTook) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    // command, value sent, value answered (hex)
    const char* cases = R"(
1 00000000 00002580
1 00004b00 00004b00
1 0000 00004b00
2 00 08
2 07 07
2 09 07
2 08 08
3 00 01
3 03 03
3 06 03
3 01 01
4 00 01
4 02 02
4 04 02
4 03 03
4 01 01
5 00 01
5 03 03
5 0d 10
5 01 01
5 0d 0e
5 0f 0f
5 00 01
5 0e 0e
5 11 01
5 04 06
5 05 05
5 06 06
5 07 08
5 09 09
5 07 09
5 08 08
5 0a 0b
5 0c 0c
5 0a 0c
5 0b 0b
10 0a 0a
11 0f 0f
12 03 03
12 01 01
0 - 7a616e2d73696d20434f4d353a
)";
    const std::string script = hostile(R"(
s = connect(sys.argv[1])
for line in sys.argv[2].split('\n'):
    if not line.strip():
        continue
    code, value, want = line.split()
    s.sendall(sub(int(code), b'' if value == '-' else bytes.fromhex(value)))
    got = answer(s, int(code), 20)
    if got is None or got.hex() != want:
        print(code, value, 'answered', None if got is None else got.hex(), 'not', want)
print('done')
)");
    ScriptRun run = runScript(python_, script, {tcpAddress("COM5"), cases}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "done\n") << run.errors;
}

// A client that sends far more than the port takes and then resets its connection: what the
// bridge had not taken in by then never reaches the line.
TEST_F(BridgeClients, NothingOfAResetClientsQueueIsTakenInAfterTheReset) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0", "--line", "COM2=921600", "--line", "COM3=921600"});
    ChildProcess receiver({python_, "-c", R"(
import socket, sys
host, port = sys.argv[1].split(':')
s = socket.create_connection((host, int(port)), timeout=30)
sys.stdin.readline()
s.settimeout(3)
got = 0
try:
    while True:
        more = s.recv(65536)
        if not more:
            break
        got += len(more)
except socket.timeout:
    pass
print(got)
)",
                           tcpAddress("COM3")});
    ASSERT_TRUE(receiver.started());
    expectLine("COM3: client 127.0.0.1:");
    receiver.writeLine("go");
    const std::string sender = R"(
import socket, struct, sys, time
host, port = sys.argv[1].split(':')
s = socket.create_connection((host, int(port)), timeout=30)
s.setblocking(False)
sent, chunk = 0, b'r' * 65536
end = time.monotonic() + 5
while sent < 1024 * 1024 and time.monotonic() < end:
    try:
        sent += s.send(chunk)
    except BlockingIOError:
        time.sleep(0.01)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
s.close()
print(sent > 65536)
)";
    ScriptRun sent = runScript(python_, sender, {tcpAddress("COM2")}, 60s);
    EXPECT_EQ(sent.output, "True\n") << sent.errors;
    auto line = receiver.readLine(60s);
    ASSERT_TRUE(line) << receiver.errorOutput();
    // At most what the endpoint and the bridge hold for the port, and the UART's FIFO.
    EXPECT_LE(std::stoul(*line), 2 * 4096u + 16u) << *line;
    EXPECT_GT(std::stoul(*line), 0u) << *line;
}

// A burst of 64 connections: one is served, every other one refused at once; the served one,
// once it has closed, holds the port no longer: the next client is answered.
TEST_F(BridgeClients, ABurstOfConnectsIsServedOrRefusedAtOnce) {
    if (python_.empty()) GTEST_SKIP() << "python3 is not installed";
    start({"--rfc2217", "0"});
    const std::string script = hostile(R"(
import select
host, port = sys.argv[1].split(':')
clients = [socket.socket() for i in range(64)]
poller, by_fd = select.poll(), {}
for c in clients:
    c.setblocking(False)
    c.connect_ex((host, int(port)))
    poller.register(c, select.POLLIN)
    by_fd[c.fileno()] = c
refused, end = 0, time.monotonic() + 10
while refused < 63 and time.monotonic() < end:
    for fd, events in poller.poll(100):
        try:
            data = by_fd[fd].recv(1)
        except BlockingIOError:
            continue
        except OSError:
            data = b''
        if data == b'':
            refused += 1
            poller.unregister(fd)
print('refused', refused)
for c in clients:
    c.close()
s = connect(sys.argv[1])
s.sendall(sub(0))
print('next answered', answer(s, 0) is not None)
)");
    ScriptRun run = runScript(python_, script, {tcpAddress("COM5")}, 120s);
    EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
    EXPECT_EQ(run.output, "refused 63\nnext answered True\n") << run.errors;
}

// --- Command line -------------------------------------------------------------------------------

TEST_F(Bridge, ALinkNeverReplacesAFileThatIsNotALink) {
    fs::create_directories(links());
    std::ofstream(links() / "COM2") << "keep me";
    ChildProcess child({kZanSim, "bridge", "--board", (work_.path() / "board.json").string(),
                        "--link", links().string()});
    child.closeStdin();
    EXPECT_EQ(child.wait(60s), std::optional<int>(1));
    EXPECT_NE(child.errorOutput().find("exists and is not a symbolic link"), std::string::npos)
        << child.errorOutput();
    std::ifstream kept(links() / "COM2");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(Bridge, BadOptionsAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--line", "COM9=9600"}, "the board has no port COM9:"},
        {{"--line", "COM4=fast"}, "'fast' is not a rate"},
        {{"--line", "COM4=9600,9X1"}, "'9X1' is not a format"},
        {{"--answer", "C:5"}, "is not UART:REQUEST:REPLY"},
        {{"--answer", "C:5:41"}, "odd length"},
        {{"--answer", "A:41:42"}, "UART 'A' has no scripted peer"},
        {{"--link"}, "--link needs a value"},
        {{"--rfc2217", "70000"}, "70000 is not a whole number from 0 to 65535"},
        {{"--trace", (work_.path() / "board.json").string()}, "board.json is not a directory"},
        {{"--speed", "9600"}, "unknown argument '--speed'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kZanSim, "bridge", "--board",
                                         (work_.path() / "board.json").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess child(argv);
        child.closeStdin();
        EXPECT_EQ(child.wait(60s), std::optional<int>(1)) << c.says;
        EXPECT_NE(child.errorOutput().find(c.says), std::string::npos)
            << c.says << " not in: " << child.errorOutput();
    }
}

}  // namespace
