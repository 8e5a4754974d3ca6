// Figures for bulk serial transfers: 1 MiB from COM1: to COM2: of an ISA bridge card over a
// null-modem cable with RTS/CTS flow control, at several rates, with the default timing model.
// Prints virtual time against the time the line needs, bytes lost, receive interrupts per byte
// and the wall time the simulation took.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "serial/comm_records.h"
#include "serial/serial_ioctl.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/uart_board.h"
#include "sim/interrupts.h"

namespace {

using nlohmann::json;
using namespace zan::sim;

constexpr std::uint32_t kReadWrite = 0xC0000000u;
constexpr std::size_t kTotal = 1 << 20;

json board() {
    return json::parse(R"({"cards": [{"name": "isa-card",
        "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                   "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
        "uarts": [{"id": "A", "peer": {"type": "null_modem", "to": "B"}}, {"id": "B"},
                  {"id": "C"}, {"id": "D"}]}]})");
}

struct Figures {
    DWORD baud = 0;
    double virtualSeconds = 0;
    double lineSeconds = 0;
    std::size_t received = 0;
    std::size_t lost = 0;  // sent but never received
    bool inOrder = false;  // what was received is the start of what was sent
    std::uint64_t overruns = 0;
    double interruptsPerByte = 0;
    double wallSeconds = 0;
    bool ok = false;
};

std::vector<std::uint8_t> stream(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i & 0xFF) ^ ((i >> 8) * 0x1D));
    }
    return bytes;
}

Figures measure(DWORD baud, const Timing* timing) {
    Figures f;
    f.baud = baud;
    auto wallStart = std::chrono::steady_clock::now();
    json b = board();
    if (timing) {
        b["timing"] = {{"bus_cycle_ns", timing->busCycle},
                       {"isr_latency_ns", timing->isrLatency},
                       {"thread_switch_ns", timing->threadSwitch}};
    }
    Device& dev = Device::create(boardOptions(b));
    BootResult boot = bootBoard(dev, b);
    if (!boot.finished()) {
        std::fprintf(stderr, "boot failed: %s\n", boot.run.report.c_str());
        return f;
    }
    Kernel& k = dev.kernel();
    DeviceManager& dm = dev.devices();
    std::uint32_t a = 0, r = 0;
    bool setUp = false;
    ThreadId setup = k.spawn("setup", [&] {
        a = dm.open("COM1:", kReadWrite);
        r = dm.open("COM2:", kReadWrite);
        if (!a || !r) return;
        for (std::uint32_t h : {a, r}) {
            DCB dcb;
            std::uint32_t actual = 0;
            if (!dm.ioControl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb, &actual))
                return;
            dcb.BaudRate = baud;
            dcb.fOutxCtsFlow = 1;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
            if (!dm.ioControl(h, IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0, &actual))
                return;
        }
        COMMTIMEOUTS writer = {0, 0, 0, 0, 0}, reader = {MAXDWORD, 0, 0, 0, 0};
        std::uint32_t actual = 0;
        setUp =
            dm.ioControl(a, IOCTL_SERIAL_SET_TIMEOUTS, &writer, sizeof writer, nullptr, 0,
                         &actual) &&
            dm.ioControl(r, IOCTL_SERIAL_SET_TIMEOUTS, &reader, sizeof reader, nullptr, 0, &actual);
    });
    k.runUntilFinished(setup, 10 * kSecond);
    if (!setUp) {
        std::fprintf(stderr, "set-up failed at %lu baud\n", baud);
        return f;
    }
    Uart16550& rx = findUart(dev, "B");
    std::uint64_t runsBefore = dev.interrupts().figures(10).isrRuns;
    std::vector<std::uint8_t> sent = stream(kTotal), got(kTotal, 0);
    std::size_t written = 0, read = 0;
    Nanos start = k.now();
    ThreadId w = k.spawn("writer", [&] {
        while (written < kTotal) {
            DWORD n =
                dm.write(a, sent.data() + written, std::min<std::size_t>(4000, kTotal - written));
            if (n == 0xFFFFFFFFu || n == 0) break;
            written += n;
        }
    });
    // The application polls: reads that return at once, with a short sleep between them.
    ThreadId rd = k.spawn("reader", [&] {
        int idle = 0;
        while (read < kTotal && idle < 400) {
            DWORD n = dm.read(r, got.data() + read, kTotal - read);
            if (n == 0xFFFFFFFFu) break;
            read += n;
            idle = n ? 0 : idle + 1;
            SleepMs(5);
        }
    });
    k.runUntilFinished(w, 3600 * kSecond);
    k.runUntilFinished(rd, 3600 * kSecond);
    f.virtualSeconds = double(k.now() - start) / kSecond;
    f.lineSeconds = double(kTotal) * 10.0 / baud;
    f.received = read;
    f.lost = kTotal - read;
    f.inOrder = std::equal(got.begin(), got.begin() + read, sent.begin());
    f.overruns = rx.counters().overruns;
    // The line stays asserted while bytes keep coming, so count the handler's runs on it: one
    // run serves the card's four positions, the sender's transmit interrupts included.
    std::uint64_t runs = dev.interrupts().figures(10).isrRuns - runsBefore;
    f.interruptsPerByte = read ? double(runs) / read : 0;
    f.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    f.ok = written == kTotal;
    return f;
}

void table(const char* title, const Timing* timing) {
    std::printf(
        "1 MiB null-modem transfer, COM1: -> COM2: of one ISA bridge card, RTS/CTS flow "
        "control, %s\n\n",
        title);
    std::printf("%9s %12s %12s %7s %10s %9s %9s %14s %9s\n", "baud", "virtual s", "line s", "ratio",
                "lost", "in order", "overruns", "isr runs/byte", "wall s");
    for (DWORD baud : {115200u, 460800u, 921600u}) {
        Figures f = measure(baud, timing);
        std::printf("%9lu %12.3f %12.3f %7.3f %10zu %9s %9llu %14.3f %9.2f%s\n", f.baud,
                    f.virtualSeconds, f.lineSeconds,
                    f.lineSeconds ? f.virtualSeconds / f.lineSeconds : 0.0, f.lost,
                    f.inOrder ? "yes" : "no", static_cast<unsigned long long>(f.overruns),
                    f.interruptsPerByte, f.wallSeconds, f.ok ? "" : "  (write incomplete)");
        std::fflush(stdout);
    }
}

}  // namespace

// With --fast, the table for a faster machine instead (half the bus cycle, about a third of the
// interrupt and switch latencies), to show where one byte per receive interrupt keeps up. One run
// per process: the library's slot table lasts as long as the process, and each boot takes five
// of its twenty slots.
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--fast") {
        Timing fast;
        fast.busCycle = 500;
        fast.isrLatency = 700;
        fast.threadSwitch = 1700;
        table("fast machine: 0.5 us bus cycle, 0.7 us ISR latency, 1.7 us thread switch", &fast);
    } else {
        table("default timing", nullptr);
    }
    return 0;
}
