// The bring-up program on the simulated device: boots the default board (loopback plugs on
// COM2: and COM5:, a printer on LPT1:) and runs the checks on an application thread, whose
// calls go through the simulated device manager as an application's do.
//
//   zan-bringup [COMn: [LPTn:]]     exit code 0 when every check passed, 1 when one failed,
//                                   2 when the device did not boot or the run did not end
#include <cstdint>
#include <cstdio>
#include <string>

#include "bringup/app_io.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/kernel.h"
#include "sim/wide.h"

namespace {

using zan::sim::Device;

// Read and write report failure with this count. AppRead and AppWrite turn it into a result of 0
// with *done at 0, so callers never see it as a length.
constexpr std::uint32_t kFailedCount = 0xFFFFFFFFu;

zan::sim::DeviceManager& manager() {
    return Device::current().devices();
}

// Undoes the widening in AppOpen: the handle began as 32 bits, so narrowing the pointer loses
// nothing on a 64-bit host.
std::uint32_t handleOf(AppDevice device) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(device));
}

// With "zan-bringup COM5:" argc is 2, so index 1 gives COM5: and index 2 falls back to LPT1:.
std::u16string nameArgument(int argc, char** argv, int index, const char* fallback) {
    return zan::sim::toWide(index < argc ? argv[index] : fallback);
}

// The result points into text, so the string must outlive its use and stay unchanged. The cast
// needs WCHAR to be 16 bits wide.
const WCHAR* asWide(const std::u16string& text) {
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

}  // namespace

AppDevice AppOpen(const WCHAR* name) {
    std::uint32_t handle = manager().open(zan::sim::toUtf8(name), ACCESS_READ | ACCESS_WRITE);
    return reinterpret_cast<AppDevice>(static_cast<std::uintptr_t>(handle));
}

int AppRead(AppDevice device, void* buffer, DWORD count, DWORD* done) {
    // A count of 0 is still a success: the call gives 1 with *done at 0, which is how a read that
    // timed out differs from one that failed.
    std::uint32_t n = manager().read(handleOf(device), buffer, count);
    *done = n == kFailedCount ? 0 : n;
    return n == kFailedCount ? 0 : 1;
}

int AppWrite(AppDevice device, const void* data, DWORD count, DWORD* done) {
    std::uint32_t n = manager().write(handleOf(device), data, count);
    *done = n == kFailedCount ? 0 : n;
    return n == kFailedCount ? 0 : 1;
}

int AppControl(AppDevice device, DWORD code, const void* input, DWORD inputSize, void* output,
               DWORD outputSize, DWORD* returned) {
    // Starts at 0 so that *returned is defined even if the call fails without setting a size.
    std::uint32_t actual = 0;
    bool ok = manager().ioControl(handleOf(device), code, const_cast<void*>(input), inputSize,
                                  output, outputSize, &actual);
    *returned = actual;
    return ok ? 1 : 0;
}

int AppClose(AppDevice device) {
    return manager().close(handleOf(device)) ? 1 : 0;
}

DWORD AppLastError(void) {
    return Device::current().kernel().lastError();
}

DWORD AppTickCount(void) {
    return Device::current().kernel().tickCountMs();
}

void AppSleep(DWORD ms) {
    // ms is converted first, so the multiplication is not done in DWORD.
    Device::current().kernel().sleep(zan::sim::Nanos(ms) * zan::sim::kMillisecond);
}

void AppPrintLine(const char* text) {
    std::printf("%s\n", text);
    // Flushed line by line, so finished checks stay visible if a later one hangs.
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    std::u16string com = nameArgument(argc, argv, 1, "COM2:");
    std::u16string lpt = nameArgument(argc, argv, 2, "LPT1:");
    Device& device = Device::create();
    zan::sim::BootResult boot = zan::sim::bootBoard(device, zan::sim::defaultBoardJson());
    if (!boot.finished()) {
        std::fprintf(stderr, "zan-bringup: the default board did not boot: %s\n",
                     boot.run.report.c_str());
        return 2;
    }
    // Stays -1 unless BringupRun returns, so an unset result cannot pass as zero failures.
    int failed = -1;
    zan::sim::Kernel& kernel = device.kernel();
    // The thread's function holds references to com, lpt and failed, which live in this frame; the
    // thread must finish before failed is read.
    zan::sim::ThreadId app = kernel.spawn(
        "bringup", [&] { failed = BringupRun(asWide(com), asWide(lpt)); },
        zan::sim::kDefaultPriority, "zanbringup.exe");
    // The limit of 600 seconds turns a check that never returns into exit code 2.
    zan::sim::RunResult run = kernel.runUntilFinished(app, 600 * zan::sim::kSecond);
    if (run.end != zan::sim::RunEnd::Finished) {
        std::fprintf(stderr, "zan-bringup: the run ended %s\n%s", zan::sim::toString(run.end),
                     run.report.c_str());
        return 2;
    }
    for (const std::string& misuse : kernel.misuses()) {
        std::fprintf(stderr, "zan-bringup: platform misuse: %s\n", misuse.c_str());
    }
    // Three failed checks give 1, not 3, which keeps 2 free for boot and run failures. A misuse
    // also gives 1, even with no check failed.
    return failed == 0 && kernel.misuses().empty() ? 0 : 1;
}
