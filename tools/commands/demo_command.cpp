// zan-sim demo: the whole driver on the default board, as a user meets it. Boots the cards,
// shows the registry the driver wrote, moves a file across a null-modem cable between two COM
// ports, echoes through a loopback plug, prints a page and reads the printer's device ID, and
// writes VCD traces of the lines.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/hw/ieee1284_peripherals.h"
#include "sim/hw/parallel_board.h"
#include "sim/hw/parallel_vcd.h"
#include "sim/hw/uart_board.h"
#include "sim/hw/vcd.h"
#include "sim/interrupts.h"
#include "tools/commands/command.h"
#include "tools/commands/tool_support.h"

// Last, so that its macros meet none of the simulator's names.
#include <pegdpar.h>
#include <windows.h>

namespace zan::tools {
namespace {

using sim::kDefaultPriority;
using sim::kMillisecond;
using sim::kSecond;
using sim::Nanos;
using sim::ThreadId;

// Shared by run() and the two kernel threads of runTransfer. baud and size are fixed before the
// transfer starts; the sender fills in written and started, the receiver the other results. The
// results begin at zero, so a thread that cannot open its port leaves its own at zero.
struct Transfer {
    std::uint32_t baud = 115200;
    std::uint32_t size = 64 * 1024;
    std::uint32_t written = 0;
    std::uint32_t received = 0;
    std::uint32_t mismatches = 0;
    std::uint32_t lineErrors = 0;
    Nanos started = 0;
    Nanos finished = 0;
};

// Gives 8N1 with an RTS/CTS handshake. The DCB starts zeroed, so fOutX and fInX stay off and
// XonChar and XoffChar do not pace the line. XonLim and XoffLim still matter: under
// RTS_CONTROL_HANDSHAKE RTS drops when fewer than 128 bytes of the input buffer are free and rises
// again once fewer than 512 are waiting.
DCB lineSettings(std::uint32_t baud) {
    DCB dcb = {};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// Opens a COM port for reading and writing with the transfer's line settings.
HANDLE openPort(LPCWSTR name, std::uint32_t baud) {
    HANDLE h = CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return h;
    DCB dcb = lineSettings(baud);
    SetCommState(h, &dcb);
    // Reads return what has arrived after a 200 ms gap, or after 10 s at most.
    COMMTIMEOUTS timeouts = {200, 0, 10000, 0, 0};
    // The write members are zero, which means no time-out: a WriteFile held up by CTS keeps
    // waiting, and runTransfer's own limit is what bounds the run.
    SetCommTimeouts(h, &timeouts);
    return h;
}

// The byte expected at offset i of the stream, so the receiver can check the data without a copy
// of it. i * 7 alone would repeat every 256 bytes; the xor with i >> 8 tells the blocks apart:
// offset 0 gives 0x00, offset 256 gives 0x700 ^ 0x01, cut to 0x01. A lost block of 256 bytes
// therefore shows as mismatches.
std::uint8_t patternByte(std::uint32_t i) {
    return static_cast<std::uint8_t>((i * 7) ^ (i >> 8));
}

// Both programs run as kernel threads and hold references to t, so t must outlive them. The call
// returns when both have finished or the time limit has passed, and does not say which: the caller
// judges by the counts in t.
void runTransfer(sim::Device& dev, Transfer& t) {
    auto& k = dev.kernel();
    ThreadId reader = k.spawn(
        "receiver",
        [&] {
            HANDLE h = openPort(TEXT("COM4:"), t.baud);
            if (h == INVALID_HANDLE_VALUE) return;
            std::vector<std::uint8_t> buffer(4096);
            // Ends at size bytes, on a failed read, or when a read times out with nothing (n ==
            // 0), so a stalled sender gives a short count and not an endless loop.
            while (t.received < t.size) {
                DWORD n = 0;
                if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, NULL) ||
                    n == 0) {
                    break;
                }
                for (DWORD i = 0; i < n; ++i) {
                    // received still holds the count before this read, so received + i is the
                    // byte's offset in the whole stream. It may move on only after this loop.
                    if (buffer[i] != patternByte(t.received + i)) ++t.mismatches;
                }
                t.received += n;
            }
            // Taken before the error query and the close, so that neither adds to the transfer
            // time.
            t.finished = k.now();
            DWORD errors = 0;
            // lineErrors is a mask of the CE_ flags, not a count, which is why run() prints it in
            // hex.
            if (ClearCommError(h, &errors, NULL)) t.lineErrors = errors;
            CloseHandle(h);
        },
        kDefaultPriority, "receiver.exe");
    ThreadId writer = k.spawn(
        "sender",
        [&] {
            HANDLE h = openPort(TEXT("COM3:"), t.baud);
            if (h == INVALID_HANDLE_VALUE) return;
            Sleep(20);  // the receiver's line settings are in place
            std::vector<std::uint8_t> data(t.size);
            for (std::uint32_t i = 0; i < t.size; ++i) data[i] = patternByte(i);
            // Started after the Sleep and the filling of data, so that the measured time covers
            // the transfer alone.
            t.started = k.now();
            DWORD written = 0;
            if (WriteFile(h, data.data(), t.size, &written, NULL)) t.written = written;
            CloseHandle(h);
        },
        kDefaultPriority, "sender.exe");
    std::function<bool()> done = [&] { return k.finished(reader) && k.finished(writer); };
    // The limit is virtual time. 64 KiB at 115200 baud needs about 5.7 s, so 120 s leaves ample
    // room for a slow transfer and still ends a stuck one.
    k.runUntil(done, 120 * kSecond);
}

// Writes and then reads on one thread, so the echo has to wait in the port's receive buffer until
// the read. No line settings or time-outs are set here; the port keeps those it opens with. A
// failed open or read gives an empty string, a short read just the bytes that came.
std::string loopbackEcho(sim::Device& dev, const std::string& text) {
    std::string echoed;
    ThreadId t = dev.kernel().spawn("echo", [&] {
        HANDLE h = CreateFile(TEXT("COM2:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              0, NULL);
        if (h == INVALID_HANDLE_VALUE) return;
        DWORD n = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, NULL);
        std::vector<char> buffer(text.size());
        if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, NULL)) {
            echoed.assign(buffer.data(), n);
        }
        CloseHandle(h);
    });
    dev.kernel().runUntilFinished(t, 10 * kSecond);
    return echoed;
}

struct PrintJob {
    std::uint32_t written = 0;
    std::string deviceId;
    Nanos took = 0;
};

// A device ID query that fails leaves deviceId empty but does not stop the print. A port that does
// not open leaves the whole job at its initial values, took included.
PrintJob printPage(sim::Device& dev, const std::string& page) {
    PrintJob job;
    ThreadId t = dev.kernel().spawn("print", [&] {
        Nanos start = dev.kernel().now();
        HANDLE h = CreateFile(TEXT("LPT1:"), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h == INVALID_HANDLE_VALUE) return;
        std::vector<char> id(256);
        DWORD actual = 0;
        if (DeviceIoControl(h, IOCTL_PARALLEL_GET_DEVICE_ID, NULL, 0, id.data(),
                            static_cast<DWORD>(id.size()), &actual, NULL)) {
            // actual is the length of the ID, which keeps the unused rest of the 256-byte buffer
            // out of the string.
            job.deviceId.assign(id.data(), actual);
        }
        DWORD written = 0;
        if (WriteFile(h, page.data(), static_cast<DWORD>(page.size()), &written, NULL)) {
            job.written = written;
        }
        CloseHandle(h);
        // Read after CloseHandle, so that time spent in the close counts as well.
        job.took = dev.kernel().now() - start;
    });
    dev.kernel().runUntilFinished(t, 60 * kSecond);
    return job;
}

double seconds(Nanos t) {
    return static_cast<double>(t) / kSecond;
}

// The steps hand their results on through members: parsing fills board_ and outDir_, prepare()
// turns board_ into board_args_ and makes the folder, and run() reads both. run() therefore needs
// a prepare() that succeeded.
class DemoCommand : public Command {
  public:
    void declare(OptionSet& options) override {
        board_.declare(options);
        // outDir_ already holds its initial value at this point, and that is the default the help
        // shows.
        addTraceDirOption(options, outDir_,
                          "where the traces and the printed page go (made when missing)", "--out")
            .showDefault();
    }
    void prepare() override {
        board_args_ = board_.load();
        makeOutputFolder(kTraceDirOption, outDir_);
    }
    int run() override;

  private:
    BoardChoice board_;
    std::string outDir_ = "demo-output";
    BoardArgs board_args_;
};

// The sections share one device, so virtual time runs on from each to the next. Unless something
// throws, a section that goes wrong does not stop the later ones; the results are judged together
// at the end and give exit status 0 or 1.
int DemoCommand::run() {
    auto wallStart = std::chrono::steady_clock::now();
    const BoardArgs& board = board_args_;
    const std::string& outDir = outDir_;

    sim::Device& dev = sim::Device::create(board.options);
    sim::BootResult boot = bootChosenBoard(dev, board);
    std::cout << "== 1. Bring-up of the default board (" << boot.cards.size() << " cards, "
              << sim::toString(boot.run.end) << " at " << formatTime(boot.run.at) << ")\n";
    printDebugLines(dev, std::cout);
    std::cout << "\n== 2. What the driver wrote to the registry\n";
    printRegistry(dev, std::cout,
                  {"Drivers\\BuiltIn\\ZanPciToSerial1", "Drivers\\BuiltIn\\ZanPciToSerial2",
                   "Drivers\\BuiltIn\\ZanPciToSerial3", "Drivers\\BuiltIn\\ZanPciToSerial4",
                   "Drivers\\BuiltIn\\ZanPciToSerial5", "Drivers\\BuiltIn\\ZanPciToParallel6",
                   "Printers\\Ports"});
    std::cout << "Active devices:\n";
    printActiveDevices(dev, std::cout);

    std::cout << "\n== 3. A 64 KiB file from COM3: to COM4: over a null-modem cable, 115200 baud, "
                 "RTS/CTS\n";
    Transfer transfer;
    // Both traces are added before the transfer starts, so that they can record it from its first
    // frame.
    auto& senderTrace = dev.add<sim::SerialVcdTrace>(dev.events(), sim::findUart(dev, "isa0"));
    auto& receiverTrace = dev.add<sim::SerialVcdTrace>(dev.events(), sim::findUart(dev, "isa1"));
    auto transferWall = std::chrono::steady_clock::now();
    runTransfer(dev, transfer);
    double transferWallS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - transferWall).count();
    // finished stays 0 when the receiver cannot open its port; the test then gives 0 in place of a
    // negative or wrapped difference.
    Nanos took = transfer.finished > transfer.started ? transfer.finished - transfer.started : 0;
    // Ten bit times per byte: a start bit, eight data bits and a stop bit. 65536 * 10 / 115200 is
    // about 5.689 s, so a ratio near 1 means the line was hardly ever idle.
    double lineTime = transfer.size * 10.0 / transfer.baud;
    std::printf("written %u, received %u, corrupted %u, line errors 0x%X\n", transfer.written,
                transfer.received, transfer.mismatches, transfer.lineErrors);
    std::printf("virtual time %.3f s, line-rate time %.3f s (ratio %.3f), wall time %.2f s\n",
                seconds(took), lineTime, lineTime > 0 ? seconds(took) / lineTime : 0.0,
                transferWallS);

    std::cout << "\n== 4. Echo through the loopback plug on COM2:\n";
    auto& echoTrace = dev.add<sim::SerialVcdTrace>(dev.events(), sim::findUart(dev, "pci0"));
    std::string echo = loopbackEcho(dev, "Hello through the loopback plug");
    // Noted before the print job, so that the COM2: trace can end with the echo.
    const Nanos echoEnd = dev.kernel().now();
    std::cout << "sent \"Hello through the loopback plug\", read back \"" << echo << "\"\n";

    std::cout << "\n== 5. A page to the printer on LPT1:\n";
    std::string page =
        "ZAN multi-I/O demo page\r\n"
        "Printed through LPT_Write in compatibility mode, one strobe per byte.\r\n\f";
    // The cable's trace starts with the job, so it shows the job and not the idle cable before.
    sim::ParallelVcdTrace* lptTrace = nullptr;
    // Without this port lptTrace stays null, and the lpt1 entry below counts as not written.
    if (auto* port = sim::findParallelPort(dev, 2))
        lptTrace = &dev.add<sim::ParallelVcdTrace>(*port);
    PrintJob job = printPage(dev, page);
    std::printf("device ID: %s\n", job.deviceId.empty() ? "(none)" : job.deviceId.c_str());
    std::printf("written %u of %zu bytes in %.3f virtual s (open, probe, print, close)\n",
                job.written, page.size(), seconds(job.took));
    if (auto* printer = sim::findPrinter(dev, 2)) {
        std::cout << "the printer received:\n" << printer->printedText() << "\n";
        printer->writePrinted(outDir + "/printed.txt");
    }

    std::cout << "\n== 6. Traces\n";
    // The first milliseconds of the file transfer are enough to see frames and handshakes.
    Nanos window = transfer.started + 20 * kMillisecond;
    struct TraceFile {
        const char* name;
        const char* what;
        bool written;
    };
    // The save file refers to its VCD by path, so it is written only once the VCD has succeeded.
    // The result is false when either fails.
    auto serial = [&](sim::SerialVcdTrace& trace, const std::string& name, Nanos until) {
        std::string vcd = outDir + "/" + name + ".vcd";
        return trace.write(vcd, until) && trace.writeSaveFile(outDir + "/" + name + ".gtkw", vcd);
    };
    auto parallel = [&](const std::string& name) {
        std::string vcd = outDir + "/" + name + ".vcd";
        return lptTrace && lptTrace->write(vcd) &&
               lptTrace->writeSaveFile(outDir + "/" + name + ".gtkw", vcd);
    };
    // Building this array is what writes the files: the calls in the braces run in order, and
    // written keeps each result for the list printed below.
    TraceFile files[] = {
        {"com3", "COM3: lines, first 20 ms of the transfer", serial(senderTrace, "com3", window)},
        {"com4", "COM4: lines, first 20 ms of the transfer", serial(receiverTrace, "com4", window)},
        {"com2", "COM2: lines during the loopback echo", serial(echoTrace, "com2", echoEnd)},
        {"lpt1", "parallel cable during the print job, with the device ID and the text decoded",
         parallel("lpt1")},
    };
    for (const TraceFile& f : files) {
        if (f.written) std::cout << "  " << outDir << "/" << f.name << ".vcd  " << f.what << "\n";
    }
    std::cout << "Each has a GTKWave save file beside it that shows its lines, e.g.  gtkwave "
              << outDir << "/com3.gtkw\n";
    std::cout << "Try the ports from host programs:  build/tools/zan-sim bridge --link /tmp/zan\n";

    double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::printf("\nDemo done: %.3f virtual s in %.2f s of wall time; trace hash %016llx\n",
                seconds(dev.kernel().now()), wall,
                static_cast<unsigned long long>(dev.kernel().traceHash()));
    for (const auto& m : dev.kernel().misuses()) std::cout << "platform misuse: " << m << "\n";
    // Line errors, the device ID and the trace files are reported above but do not affect the exit
    // status.
    bool ok = dev.kernel().misuses().empty() && boot.finished() &&
              transfer.received == transfer.size && transfer.mismatches == 0 &&
              echo == "Hello through the loopback plug" && job.written == page.size();
    if (!ok) std::cout << "Something did not work as it should: see above.\n";
    return ok ? 0 : 1;
}

const bool registered = addCommand({"demo", "runs the demonstration on the default board",
                                    [] { return std::make_unique<DemoCommand>(); }});

}  // namespace
}  // namespace zan::tools
