// How far the simulated device runs ahead of real time: virtual seconds per wall second for the
// workloads applications typically put on it.
//
//   speed_bench                      every scenario, each in a child process, best of --repeat
//   speed_bench --before OTHER       the same figures of another build's speed_bench side by side
//   speed_bench --pe FILE | --no-pe  the PE driver's figures beside the Linux module's (default:
//                                    this build's build/pe/QLX4470Ce50.dll, when it is there)
//   speed_bench --scenario NAME      one scenario in this process: "NAME virtual wall check"
//
// Each scenario runs in a process of its own: the driver's slot table lasts as long as the
// process, and a fresh process keeps one scenario's heap from slowing the next.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel_port.h"
#include "parallel/printing.h"
#include "platform/platform.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/registry.h"
#include "sim/wide.h"

namespace {

using nlohmann::json;
using namespace zan::sim;

constexpr std::uint32_t kReadWrite = 0xC0000000u;
// What the transfers move: 1 MiB, or less with --kib (for profiling under a slow tool).
std::size_t g_transferBytes = 1 << 20;

struct Outcome {
    double virtualSeconds = 0;
    double wallSeconds = 0;
    std::uint64_t traceHash = 0;
    bool ok = false;
};

class WallClock {
  public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The timing that keeps 921600 lossless: half the bus cycle, about a third of the interrupt and
// switch latencies of the default.
Timing fastMachine() {
    Timing t;
    t.busCycle = 500;
    t.isrLatency = 700;
    t.threadSwitch = 1700;
    return t;
}

json nullModemBoard(const Timing* timing) {
    json b = json::parse(R"({"cards": [{"name": "isa-card",
        "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                   "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
        "uarts": [{"id": "A", "peer": {"type": "null_modem", "to": "B"}}, {"id": "B"},
                  {"id": "C"}, {"id": "D"}]}]})");
    if (timing) {
        b["timing"] = {{"bus_cycle_ns", timing->busCycle},
                       {"isr_latency_ns", timing->isrLatency},
                       {"thread_switch_ns", timing->threadSwitch}};
    }
    return b;
}

// Opens COM1: (writer) and COM2: (reader) at `baud` with RTS/CTS; gives false on any failure.
bool openPair(Device& dev, DWORD baud, const COMMTIMEOUTS& readerTimeouts, std::uint32_t& a,
              std::uint32_t& r) {
    Kernel& k = dev.kernel();
    DeviceManager& dm = dev.devices();
    bool setUp = false;
    ThreadId setup = k.spawn("setup", [&] {
        a = dm.open("COM1:", kReadWrite);
        r = dm.open("COM2:", kReadWrite);
        if (!a || !r) return;
        std::uint32_t actual = 0;
        for (std::uint32_t h : {a, r}) {
            DCB dcb;
            if (!dm.ioControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &actual))
                return;
            dcb.BaudRate = baud;
            dcb.fOutxCtsFlow = 1;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            if (!dm.ioControl(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0, &actual))
                return;
        }
        COMMTIMEOUTS writer = {0, 0, 0, 0, 0};
        COMMTIMEOUTS reader = readerTimeouts;
        setUp =
            dm.ioControl(a, IOCTL_SERIAL_SET_TIMEOUTS, &writer, sizeof writer, nullptr, 0,
                         &actual) &&
            dm.ioControl(r, IOCTL_SERIAL_SET_TIMEOUTS, &reader, sizeof reader, nullptr, 0, &actual);
    });
    k.runUntilFinished(setup, 10 * kSecond);
    return setUp;
}

enum class Reading { WaitPerByte, Poll5ms };

// g_transferBytes from COM1: to COM2: over the null-modem cable with RTS/CTS.
Outcome transfer(DWORD baud, const Timing* timing, Reading reading) {
    Outcome o;
    WallClock wall;
    json b = nullModemBoard(timing);
    Device& dev = Device::create(boardOptions(b));
    if (!bootBoard(dev, b).finished()) return o;
    // Waiting: each COM_Read asks for one byte and waits up to a second for it. Polling: reads
    // that return at once.
    COMMTIMEOUTS readerTimeouts = reading == Reading::WaitPerByte
                                      ? COMMTIMEOUTS{0, 0, 1000, 0, 0}
                                      : COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
    std::uint32_t a = 0, r = 0;
    if (!openPair(dev, baud, readerTimeouts, a, r)) return o;
    Kernel& k = dev.kernel();
    DeviceManager& dm = dev.devices();
    const std::size_t total = g_transferBytes;
    std::vector<std::uint8_t> sent(total), got(total, 0);
    for (std::size_t i = 0; i < total; ++i) {
        sent[i] = static_cast<std::uint8_t>((i & 0xFF) ^ ((i >> 8) * 0x1D));
    }
    std::size_t written = 0, read = 0;
    Nanos start = k.now();
    ThreadId w = k.spawn("writer", [&] {
        while (written < total) {
            DWORD n =
                dm.write(a, sent.data() + written, std::min<std::size_t>(4000, total - written));
            if (n == 0xFFFFFFFFu || n == 0) break;
            written += n;
        }
    });
    ThreadId rd = k.spawn("reader", [&] {
        int idle = 0;
        while (read < total && idle < 400) {
            DWORD want = reading == Reading::WaitPerByte ? 1 : DWORD(total - read);
            DWORD n = dm.read(r, got.data() + read, want);
            if (n == 0xFFFFFFFFu) break;
            read += n;
            idle = n ? 0 : idle + 1;
            if (reading == Reading::Poll5ms) SleepMs(5);
        }
    });
    k.runUntilFinished(w, 3600 * kSecond);
    k.runUntilFinished(rd, 3600 * kSecond);
    o.virtualSeconds = double(k.now() - start) / kSecond;
    o.wallSeconds = wall.seconds();
    o.traceHash = k.traceHash();
    o.ok = written == total && read == total && got == sent;
    return o;
}

// 64 KiB through LPT_Write with the open-time timeouts to a printer with a 10 us Busy pulse.
Outcome printJob() {
    Outcome o;
    WallClock wall;
    Device& dev = Device::create();
    const std::string active = "Drivers\\Active\\01";
    const std::string key = "Drivers\\BuiltIn\\ZanPciToParallel1";
    dev.registry().setText(active, "Key", key);
    dev.registry().setText(active, "Name", "LPT1:");
    dev.registry().setDword(key, "IoBase", 0x378);
    dev.registry().setDword(key, "IoLen", 8);
    PrinterTiming timing;
    timing.busy = 10 * kMicrosecond;
    timing.ack = 5 * kMicrosecond;
    auto printer = std::make_shared<Ieee1284Printer>(timing);
    addParallelPort(dev, 0, 0x378, false, printer);
    std::vector<BYTE> data(64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    std::u16string path = toWide(active);
    DWORD written = 0;
    Nanos start = dev.kernel().now();
    ThreadId writer = dev.kernel().spawn("print", [&] {
        DWORD context = LPT_Init(wptr(path), nullptr);
        LPT_Open(context, ACCESS_WRITE, 0);
        written = LPT_Write(context, data.data(), static_cast<DWORD>(data.size()));
    });
    dev.kernel().runUntilFinished(writer, 60 * kSecond);
    o.virtualSeconds = double(dev.kernel().now() - start) / kSecond;
    o.wallSeconds = wall.seconds();
    o.traceHash = dev.kernel().traceHash();
    o.ok = written == data.size() && printer->printed() == data;
    return o;
}

// A booted card and a reader waiting in COM_Read for a byte that never comes, run in slices the
// way a tool drives the device.
Outcome idleDevice() {
    Outcome o;
    json b = nullModemBoard(nullptr);
    Device& dev = Device::create(boardOptions(b));
    if (!bootBoard(dev, b).finished()) return o;
    std::uint32_t a = 0, r = 0;
    if (!openPair(dev, 115200, COMMTIMEOUTS{0, 0, 0, 0, 0}, a, r)) return o;
    Kernel& k = dev.kernel();
    std::uint8_t byte = 0;
    DWORD n = 0;
    ThreadId reader = k.spawn("reader", [&] { n = dev.devices().read(r, &byte, 1); });
    WallClock wall;
    Nanos start = k.now();
    for (int slice = 0; slice < 1000; ++slice) k.runFor(100 * kSecond);
    o.virtualSeconds = double(k.now() - start) / kSecond;
    o.wallSeconds = wall.seconds();
    o.traceHash = k.traceHash();
    o.ok = !k.finished(reader) && n == 0;
    return o;
}

struct Scenario {
    const char* name;
    const char* title;
    double goal;  // virtual seconds per wall second
    Outcome (*run)();
};

const Timing kFast = fastMachine();

const Scenario kScenarios[] = {
    {"wait-115200", "1 MiB at 115200, reader waiting in COM_Read per byte", 50,
     [] { return transfer(115200, nullptr, Reading::WaitPerByte); }},
    {"poll-115200", "1 MiB at 115200, reader polling every 5 ms", 100,
     [] { return transfer(115200, nullptr, Reading::Poll5ms); }},
    {"wait-921600", "1 MiB at 921600 (fast board timing), reader waiting per byte", 5,
     [] { return transfer(921600, &kFast, Reading::WaitPerByte); }},
    {"print-64k", "64 KiB print job, 10 us Busy pulse", 30, printJob},
    {"idle", "idle device, one read pending, 1000 runs of 100 s", 1e6, idleDevice},
};

struct Measured {
    double rate = 0;  // best of the repeats
    double worst = 0;
    double virtualSeconds = 0;
    unsigned long long traceHash = 0;
    bool ok = false;
    bool ran = false;
};

// Runs `binary --scenario name` `repeat` times; the best and worst rate.
// The driver is the Linux module unless `driver` names another file (ZAN_DRIVER).
Measured measure(const std::string& binary, const char* name, int repeat,
                 const std::string& driver = "") {
    Measured m;
    for (int i = 0; i < repeat; ++i) {
        std::string command = "ZAN_DRIVER='" + driver + "' '" + binary + "' --scenario " + name;
        FILE* child = popen(command.c_str(), "r");
        if (!child) return m;
        char line[256] = {};
        char got[64] = {};
        double virt = 0, wall = 0;
        int ok = 0;
        unsigned long long hash = 0;
        bool parsed = false;
        while (std::fgets(line, sizeof line, child)) {
            if (std::sscanf(line, "%63s %lf %lf %d %llx", got, &virt, &wall, &ok, &hash) == 5 &&
                std::strcmp(got, name) == 0) {
                parsed = true;
            }
        }
        pclose(child);
        if (!parsed || wall <= 0) return m;
        double rate = virt / wall;
        m.rate = m.ran ? std::max(m.rate, rate) : rate;
        m.worst = m.ran ? std::min(m.worst, rate) : rate;
        m.virtualSeconds = virt;
        m.traceHash = hash;
        m.ok = ok != 0;
        m.ran = true;
    }
    return m;
}

std::string selfPath() {
    char path[4096] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string("speed_bench");
}

std::string figure(const Measured& m) {
    if (!m.ran) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.4g (%.3g..)", m.rate, m.worst);
    return text;
}

// The machine's load beside a figure: a goal missed on a busy machine says little about the build.
// "load 7.21 on 16 processors" (the 1-minute average of runnable threads).
std::string machineLoad() {
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    unsigned processors = std::thread::hardware_concurrency();
    char text[80];
    if (load < 0) {
        std::snprintf(text, sizeof text, "load unknown, %u processors", processors);
    } else {
        std::snprintf(text, sizeof text, "load %.2f on %u processors", load, processors);
    }
    return text;
}

// A line when another run's virtual time or trace hash is not this build's own.
void noteDifference(const Measured& other, const Measured& now, const char* which) {
    if (!other.ran ||
        (other.virtualSeconds == now.virtualSeconds && other.traceHash == now.traceHash)) {
        return;
    }
    std::printf("%-62s %10.3f   virtual time or trace hash differs: %016llx %s, %016llx now\n", "",
                other.virtualSeconds, other.traceHash, which, now.traceHash);
}

}  // namespace

int main(int argc, char** argv) {
    std::string before;
    std::string pe = access(ZAN_PE_DLL, R_OK) == 0 ? ZAN_PE_DLL : "";
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--kib" && i + 1 < argc) {
            g_transferBytes = std::size_t(std::max(1, std::atoi(argv[++i]))) * 1024;
            continue;
        }
        if (arg == "--scenario" && i + 1 < argc) {
            for (const Scenario& s : kScenarios) {
                if (s.name != std::string(argv[i + 1])) continue;
                Outcome o = s.run();
                std::printf("%s %.9f %.6f %d %016llx\n", s.name, o.virtualSeconds, o.wallSeconds,
                            o.ok ? 1 : 0, static_cast<unsigned long long>(o.traceHash));
                return o.ok ? 0 : 1;
            }
            std::fprintf(stderr, "speed_bench: no scenario %s\n", argv[i + 1]);
            return 2;
        }
        if (arg == "--before" && i + 1 < argc) {
            before = argv[++i];
        } else if (arg == "--pe" && i + 1 < argc) {
            pe = argv[++i];
        } else if (arg == "--no-pe") {
            pe.clear();
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: speed_bench [--before OTHER_SPEED_BENCH] [--pe FILE | --no-pe] "
                         "[--repeat N] | "
                         "[--kib N] --scenario NAME\n");
            return 2;
        }
    }
    std::printf("virtual seconds per wall second, best (worst) of %d runs; machine %s\n\n", repeat,
                machineLoad().c_str());
    if (!pe.empty()) std::printf("PE: the shipped driver %s\n\n", pe.c_str());
    std::printf("%-62s %10s %20s %20s %20s %8s %6s\n", "scenario", "virtual s", "now", "PE",
                "before", "ratio", "goal");
    for (const Scenario& s : kScenarios) {
        Measured now = measure(selfPath(), s.name, repeat);
        Measured inPe = pe.empty() ? Measured{} : measure(selfPath(), s.name, repeat, pe);
        Measured then = before.empty() ? Measured{} : measure(before, s.name, repeat);
        char ratio[32] = "-";
        if (now.ran && then.ran && then.rate > 0) {
            std::snprintf(ratio, sizeof ratio, "%.1fx", now.rate / then.rate);
        }
        // A goal is judged on the best run; below it, the load says whether the machine was busy.
        std::string verdict = now.ran && now.rate >= s.goal
                                  ? "met"
                                  : "below goal on this run (" + machineLoad() + ")";
        if (!now.ran) verdict = "not measured: the scenario did not run";
        std::printf("%-62s %10.3f %20s %20s %20s %8s %6.3g  %s%s\n", s.title, now.virtualSeconds,
                    figure(now).c_str(), figure(inPe).c_str(), figure(then).c_str(), ratio, s.goal,
                    verdict.c_str(), now.ran && !now.ok ? "  (transfer incomplete)" : "");
        noteDifference(inPe, now, "PE");
        noteDifference(then, now, "before");
        std::fflush(stdout);
    }
    return 0;
}
