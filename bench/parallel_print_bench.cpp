// Printing 64 KiB through LPT_Write to a printer whose Busy pulse lasts 10 us: virtual and wall
// time, bytes per second against the printer's own limit (one byte per Busy pulse), and the
// status-register reads each byte costs, with the open-time timeouts and without timeouts.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "parallel/parallel_port.h"
#include "parallel/printing.h"
#include "sim/device.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/io_bus.h"
#include "sim/kernel.h"
#include "sim/registry.h"
#include "sim/wide.h"

using namespace zan::sim;

namespace {

constexpr std::uint32_t kBase = 0x378;
constexpr std::size_t kBytes = 64 * 1024;
// At 10 us per byte the printer takes at most 100000 bytes/s, so the 65536 bytes need at least
// about 0.655 virtual s.
constexpr Nanos kBusy = 10 * kMicrosecond;

void printRun(bool timed) {
    Device& dev = Device::create();
    const std::string active = "Drivers\\Active\\01";
    const std::string key = "Drivers\\BuiltIn\\ZanPciToParallel1";
    // LPT_Init is later given only the active path; the Key value there names the key that holds
    // IoBase and IoLen.
    dev.registry().setText(active, "Key", key);
    dev.registry().setText(active, "Name", "LPT1:");
    dev.registry().setDword(key, "IoBase", kBase);
    dev.registry().setDword(key, "IoLen", 8);
    PrinterTiming timing;
    timing.busy = kBusy;
    timing.ack = 5 * kMicrosecond;
    // Kept here as well as handed to the board, so the printed bytes and lost strobes can be read
    // after the run.
    auto printer = std::make_shared<Ieee1284Printer>(timing);
    addParallelPort(dev, 0, kBase, false, printer);

    std::vector<BYTE> data(kBytes);
    // The i >> 8 term moves the pattern on by one every 256 bytes: byte 0 is 0 and byte 256 is 1.
    // Without it every 256-byte block would be alike, and a lost or repeated block would be harder
    // to tell.
    for (std::size_t i = 0; i < kBytes; ++i) data[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    DWORD context = 0;
    std::u16string path = toWide(active);
    ThreadId opener = dev.kernel().spawn("open", [&] {
        context = LPT_Init(wptr(path), nullptr);
        LPT_Open(context, ACCESS_WRITE, 0);
        // The timed run keeps the timeouts in force after the open; the other replaces all five
        // values with zero.
        if (!timed) {
            DWORD none[5] = {0, 0, 0, 0, 0};
            LPT_IOControl(context, IOCTL_PARALLEL_SET_TIMEOUTS, reinterpret_cast<BYTE*>(none),
                          sizeof(none), nullptr, 0, nullptr);
        }
    });
    // The writer uses the context set here, so opening has to end before it is spawned.
    dev.kernel().runUntilFinished(opener, 10 * kSecond);

    // Cleared and switched on only now, so the accesses of opening the port do not count towards
    // the per-byte figures.
    dev.bus().log().clear();
    dev.bus().setLogging(true);
    DWORD written = 0;
    Nanos start = 0, end = 0;
    ThreadId writer = dev.kernel().spawn("print", [&] {
        // Both times are taken inside the thread, right around the call, so the virtual time
        // covers LPT_Write and nothing else.
        start = dev.kernel().now();
        written = LPT_Write(context, data.data(), static_cast<DWORD>(data.size()));
        end = dev.kernel().now();
    });
    auto wallStart = std::chrono::steady_clock::now();
    RunResult r = dev.kernel().runUntilFinished(writer, 60 * kSecond);
    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    dev.bus().setLogging(false);

    std::size_t statusReads = 0, accesses = dev.bus().log().size();
    // The status register is at base + 1, here 0x379. Each comparison adds 0 or 1, and writes to
    // that address are left out.
    for (const BusAccess& a : dev.bus().log()) statusReads += !a.write && a.address == kBase + 1;
    // Compares length as well as content, so a short print also counts as different.
    bool intact = printer->printed() == data;
    double virtualSeconds = static_cast<double>(end - start) / kSecond;
    double rate = written / virtualSeconds;
    // One byte per Busy pulse: 1 s / 10 us = 100000. A rate of 50000 bytes/s would print as 50.0
    // %.
    double limit = static_cast<double>(kSecond) / kBusy;
    std::printf("%s write: %lu of %zu bytes (%s, %s)\n", timed ? "timed (50 + 1000 ms)" : "untimed",
                written, kBytes, intact ? "printed intact" : "PRINTED DATA DIFFERS",
                toString(r.end));
    std::printf("  virtual time %.3f s, wall time %.3f s (%.1f virtual s per wall s)\n",
                virtualSeconds, wall, virtualSeconds / wall);
    std::printf("  %.0f bytes/s against the Busy-pulse limit of %.0f bytes/s (%.1f %%)\n", rate,
                limit, 100.0 * rate / limit);
    std::printf("  %.2f status reads and %.2f register accesses per byte; %zu strobes lost\n",
                static_cast<double>(statusReads) / written, static_cast<double>(accesses) / written,
                printer->lostStrobes());
}

}  // namespace

int main() {
    // The 1 us bus cycle is fixed text, not read from the device, while the size and Busy pulse
    // follow the constants.
    std::printf("Printing %zu bytes to a printer with a %llu us Busy pulse, bus cycle 1 us\n",
                kBytes, static_cast<unsigned long long>(kBusy / kMicrosecond));
    // Each call makes its own printer, so printed bytes and lost strobes belong to one run.
    printRun(true);
    printRun(false);
    return 0;
}
