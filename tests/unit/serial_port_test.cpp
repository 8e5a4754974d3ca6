// The serial port's life cycle on its own: COM_Init's registry values, UART base by card mode
// and failure paths, COM_Open's first open, COM_Close and AbortOpenHandle refusals, and
// COM_Deinit freeing everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/unit/serial_script_fixture.h"

namespace zan::test {
namespace {

class SerialPortTest : public SerialScriptTest {};

TEST_F(SerialPortTest, InitNeedsTheArrayIndexAndDefaultsThePriority) {
    SerialPort* port = init();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Priority, 103u);
    EXPECT_EQ(port->PortTimeouts.ReadIntervalTimeout, 150u);
    EXPECT_EQ(port->PortTimeouts.ReadTotalTimeoutMultiplier, 10u);
    EXPECT_EQ(port->PortTimeouts.ReadTotalTimeoutConstant, 100u);
    EXPECT_EQ(port->PortTimeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port->PortTimeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(port->RxSize, 2048u);
    EXPECT_EQ(port->UartBase, kBase);
    EXPECT_EQ(card_->SerialPorts[0], port);

    device().registry().setDword(kDeviceKey, "Priority256", 7);
    SerialPort* second = init();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Priority, 7u);
    EXPECT_EQ(second->PortIndex, 1);

    // A card has four positions: a fifth port does not load.
    std::size_t before = device().memory().outstanding();
    card_->AttachedSerialCount = 4;
    EXPECT_EQ(init(), nullptr);
    EXPECT_EQ(device().memory().outstanding(), before);
    EXPECT_EQ(card_->AttachedSerialCount, 4u);
    card_->AttachedSerialCount = 2;

    device().registry().deleteValue(kDeviceKey, "DeviceArrayIndex");
    EXPECT_EQ(init(), nullptr);
    EXPECT_EQ(device().memory().outstanding(), before);
}

struct ModeRow {
    DWORD subSystem, subVendor;
    DWORD base;
};

TEST_F(SerialPortTest, UartBaseComesFromTheTableOfTheCardsMode) {
    card_->IsaPortBase[0] = 0x2F8;
    const ModeRow rows[] = {
        {0x1000, 0xA000, kBase}, {0x3001, 0xA000, 0x2F8}, {0x5FFF, 0xA000, 0x2F8},
        {0x1000, 0xA001, 0},     {0x2000, 0xA000, 0},     {0x6000, 0xA000, 0},
    };
    for (const ModeRow& row : rows) {
        card_->SubSystemID = row.subSystem;
        card_->SubVendorID = row.subVendor;
        card_->AttachedSerialCount = 0;
        SerialPort* port = init();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->UartBase, row.base) << std::hex << row.subSystem << " " << row.subVendor;
        run([&] { COM_Deinit(reinterpret_cast<DWORD>(port)); });
    }
}

TEST_F(SerialPortTest, PortOfACardInNoModeFailsItsOpenWithoutTouchingAddressZero) {
    card_->SubVendorID = 0;
    SerialPort* port = init();
    ASSERT_NE(port, nullptr);
    device().bus().setLogging(true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD error = 0;
        EXPECT_EQ(open(port, kReadWriteAccess, &error), nullptr);
        EXPECT_EQ(error, DWORD(ERROR_OPEN_FAILED));  // not 12: the failed open let go of access
    }
    EXPECT_TRUE(device().bus().log().empty());
    EXPECT_EQ(port->OpenHandles, 0u);
    EXPECT_EQ(port->AccessOwner, nullptr);
    EXPECT_EQ(port->OpenList.Next, &port->OpenList);
}

TEST_F(SerialPortTest, InitReleasesWhatItMadeWhenAnAllocationFails) {
    std::size_t before = device().memory().outstanding();
    int failures = 0;
    for (std::uint64_t n = 1; n < 10; ++n) {
        device().memory().failNth(n);
        SerialPort* port = init();
        device().memory().clearFailures();
        if (port) {
            run([&] { COM_Deinit(reinterpret_cast<DWORD>(port)); });
            break;
        }
        ++failures;
        EXPECT_EQ(device().memory().outstanding(), before) << n;
    }
    EXPECT_GE(failures, 2);  // the record and at least one of the UART record or the ring
}

TEST_F(SerialPortTest, DeinitClosesWhatIsLeftAndFreesEverything) {
    std::size_t before = device().memory().outstanding();
    bringUp();
    SerialOpen* watcher = open(port_, 0);
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(card_->CardOpenCount, 2u);
    DWORD result = 0;
    run([&] { result = COM_Deinit(reinterpret_cast<DWORD>(port_)); });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(card_->CardOpenCount, 0u);
    EXPECT_EQ(card_->SerialPorts[0], nullptr);
    EXPECT_EQ(regs_->ier, 0x00);
    EXPECT_EQ(device().memory().outstanding(), before);
    DWORD error = 0;
    run([&] {
        result = COM_Deinit(0);
        error = GetError();
    });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(SerialPortTest, ACallOutlivingItsHandlesCloseKeepsHandleAndPortAliveUntilItLeaves) {
    std::size_t before = device().memory().outstanding();
    bringUp();
    std::size_t open = device().memory().outstanding();
    // A call that no wake-up ends: it entered and stays until the test lets it go.
    bool release = false;
    sim::ThreadId call = kernel().spawn("call", [&] {
        SerialHandleEnter(handle_);
        while (!release) SleepMs(10);
        SerialHandleLeave(handle_);
    });
    sim::Nanos closeStart = 0, closeEnd = 0, deinitEnd = 0;
    DWORD closed = 0;
    sim::ThreadId closer = kernel().spawn("closer", [&] {
        SleepMs(5);
        closeStart = kernel().now();
        closed = COM_Close(reinterpret_cast<DWORD>(handle_));
        closeEnd = kernel().now();
        COM_Deinit(reinterpret_cast<DWORD>(port_));
        deinitEnd = kernel().now();
    });
    kernel().runUntil([&] { return closeEnd != 0; }, 10 * sim::kSecond);
    ASSERT_NE(closeEnd, 0u);
    EXPECT_EQ(closed, 1u);
    EXPECT_EQ((closeEnd - closeStart) / sim::kMillisecond, 2000u);  // 20 passes of 100 ms
    EXPECT_EQ(device().memory().outstanding(), open);               // the handle is still there
    kernel().runFor(3 * sim::kSecond);
    EXPECT_EQ(deinitEnd, 0u);  // the port is still in use by the call
    release = true;
    ASSERT_EQ(kernel().runUntilFinished(closer, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    ASSERT_TRUE(kernel().finished(call));
    EXPECT_EQ(device().memory().outstanding(), before);
}

TEST(SerialTimeouts, TotalIsExactUpToTheLargestFiniteWaitAndForEverPastIt) {
    struct Row {
        DWORD multiplier, count, constant, total;
    };
    const DWORD largest = 0xFFFFFFFEu;
    const Row rows[] = {
        {0, 0xFFFFFFFFu, 7, 7},
        {10, 0, 100, 100},
        {10, 100, 100, 1100},
        {1, largest - 20, 20, largest},       // just the largest finite wait
        {1, largest - 20, 21, WAIT_FOREVER},  // one past it
        {2, 0x7FFFFFFFu, 0, largest},
        {2, 0x80000000u, 0, WAIT_FOREVER},     // the product alone passes 32 bits
        {10, 0xFFFFFFFFu, 100, WAIT_FOREVER},  // wraps to 90 in 32 bits
        {1, 0xFFFFFFFFu, 20, WAIT_FOREVER},    // wraps to 19
        {0, 5, 0xFFFFFFFFu, WAIT_FOREVER},
        {0, 5, largest, largest},
        {0xFFFFFFFFu, 1, 0, WAIT_FOREVER},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(TotalTimeoutMs(r.multiplier, r.count, r.constant), r.total)
            << r.multiplier << " x " << r.count << " + " << r.constant;
    }
}

// A read and a write whose threads cannot run through the close's wake-up passes (a busy thread
// of higher priority holds the processor for 3 s): they outlive their handle, and COM_Deinit's
// abort is what they find when they run again, so they end as aborted calls do, with what they
// had and the last error untouched, and only then is the port freed.
TEST_F(SerialPortTest, ARealReadAndWriteOutlivingTheCloseEndAsAbortedBeforeDeinitFreesThePort) {
    std::size_t before = device().memory().outstanding();
    bringUp();
    run([&] {
        const COMMTIMEOUTS none = {0, 0, 0, 0, 0};
        port_->PortTimeouts = none;
    });
    receive({0x31, 0x32});
    const DWORD rw = reinterpret_cast<DWORD>(handle_);
    CallOutcome read, write;
    std::vector<std::uint8_t> in(10), out(10, 'w');
    // Nobody plays the transmit interrupt here, so the write waits with nothing sent.
    sim::ThreadId reader = kernel().spawn("reader", [&] {
        SetError(4321);
        read.result = COM_Read(rw, in.data(), 10);
        read.error = GetError();
        read.ended = kernel().now();
    });
    sim::ThreadId writer = kernel().spawn("writer", [&] {
        SetError(4321);
        write.result = COM_Write(rw, out.data(), 10);
        write.error = GetError();
        write.ended = kernel().now();
    });
    kernel().runFor(10 * sim::kMillisecond);
    ASSERT_FALSE(kernel().finished(reader));
    ASSERT_FALSE(kernel().finished(writer));
    kernel().spawn(
        "busy",
        [&] {
            for (int ms = 0; ms < 3000; ++ms) kernel().charge(sim::kMillisecond);
        },
        sim::kDefaultPriority - 50);
    sim::Nanos deinitEnd = 0;
    DWORD deinit = 0;
    sim::ThreadId manager = kernel().spawn(
        "device manager",
        [&] {
            SleepMs(5);
            deinit = COM_Deinit(reinterpret_cast<DWORD>(port_));
            deinitEnd = kernel().now();
        },
        sim::kDefaultPriority - 100);
    ASSERT_EQ(kernel().runUntilFinished(manager, 10 * sim::kSecond).end, sim::RunEnd::Finished);
    ASSERT_TRUE(kernel().finished(reader));
    ASSERT_TRUE(kernel().finished(writer));
    EXPECT_EQ(deinit, 1u);
    EXPECT_EQ(read.result, 2u);
    EXPECT_EQ(in[0], 0x31);
    EXPECT_EQ(in[1], 0x32);
    EXPECT_EQ(read.error, 4321u) << "ended as closed, not as aborted";
    EXPECT_EQ(write.result, 0u);
    EXPECT_EQ(write.error, 4321u) << "ended as closed, not as aborted";
    // They ran again only once the busy thread was done, past the close's 2 s of passes.
    EXPECT_GE(read.ended, 3 * sim::kSecond);
    EXPECT_GE(write.ended, 3 * sim::kSecond);
    EXPECT_GE(deinitEnd, std::max(read.ended, write.ended));
    EXPECT_EQ(device().memory().outstanding(), before);
}

TEST_F(SerialPortTest, CloseAndAbortOfAHandleWhosePortHasNoOpenHandleAreRefused) {
    bringUp();
    // A second record that claims the port while the port counts no open handle.
    port_->OpenHandles = 0;
    DWORD error = 0;
    EXPECT_EQ(close(handle_, &error), 0u);
    EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
    int aborted = -1;
    run([&] {
        SetError(0);
        aborted = AbortOpenHandle(handle_);
        error = GetError();
    });
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(error, DWORD(ERROR_INVALID_HANDLE));
    // The handle was not freed: it still works once the count is right again.
    port_->OpenHandles = 1;
    EXPECT_EQ(close(handle_), 1u);
}

TEST_F(SerialPortTest, AbortLeavesTheHandleOpenWithNoWaitMask) {
    bringUp();
    handle_->WaitMask = EV_RXCHAR;
    int aborted = 0;
    run([&] { aborted = AbortOpenHandle(handle_); });
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(handle_->WaitMask, EV_RXCHAR);  // no call was in progress: nothing to wake
    EXPECT_EQ(port_->OpenHandles, 1u);
    EXPECT_EQ(close(handle_), 1u);
}

TEST_F(SerialPortTest, SeekPowerDownAndPowerUpChangeNothingButThePowerFlag) {
    bringUp();
    DWORD seek = 0, down = 0, up = 0, error = 0;
    regs_->clearLog();
    run([&] {
        SetError(55);
        seek = COM_Seek(reinterpret_cast<DWORD>(handle_), 10, 0);
        error = GetError();
        down = COM_PowerDown(reinterpret_cast<DWORD>(port_));
        up = COM_PowerUp(reinterpret_cast<DWORD>(port_));
    });
    EXPECT_EQ(seek, 0xFFFFFFFFu);
    EXPECT_EQ(error, 55u);
    EXPECT_EQ(down, 1u);
    EXPECT_EQ(up, 1u);
    EXPECT_TRUE(regs_->log.empty());
    EXPECT_EQ(port_->Uart->PowerUpSeen, 1u);
}

}  // namespace
}  // namespace zan::test
