// A serial port on its own: COM_Init and COM_Open of the driver's routines over a 16550 model
// on the bus, with no card interrupt hooked up. Control requests run on simulated threads and
// their effects are read straight from the port's records and the UART's registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card/card_context.h"
#include "serial/serial_ioctl.h"
#include "serial/serial_port.h"
#include "serial/serial_receive.h"
#include "sim/device.h"
#include "sim/hw/uart16550.h"
#include "sim/io_bus.h"
#include "sim/registry.h"
#include "tests/support/device_fixture.h"
#include "tests/unit/serial_unit_support.h"
#include "uart/uart.h"

namespace zan::test {

constexpr DWORD kSentinel = 0xA5A5A5A5u;
constexpr DWORD kReadWrite = ACCESS_READ | ACCESS_WRITE;

// Outcome of one control request as the calling thread saw it.
struct IoctlOutcome {
    DWORD result = 0;
    DWORD error = 0;
    DWORD actual = kSentinel;
};

class SerialPortUnitTest : public DeviceTest {
  protected:
    static constexpr DWORD kUartBase = 0x3F8;
    static constexpr const char* kActiveKey = "Drivers\\Active\\50";
    static constexpr const char* kDeviceKey = "Drivers\\BuiltIn\\TestSerial";

    void SetUp() override {
        DeviceTest::SetUp();
        uart_ = &device().add<sim::Uart16550>(device().events(), "uart");
        device().bus().mapIo(kUartBase, 8, *uart_);
        card_ = &addPciSerialCard(device(), kUartBase, kActiveKey);
        device().registry().setText(kActiveKey, "Key", kDeviceKey);
        device().registry().setDword(kDeviceKey, "DeviceArrayIndex", 0);
        run([&] {
            port_ = SerialPortFromContext(COM_Init(activeKeyPath(), nullptr));
            ASSERT_NE(port_, nullptr);
            handle_ =
                SerialOpenFromContext(COM_Open(reinterpret_cast<DWORD>(port_), kReadWrite, 0));
            ASSERT_NE(handle_, nullptr);
        });
    }

    static const WCHAR* activeKeyPath() { return L"Drivers\\Active\\50"; }

    // Runs body on a simulated thread to its end.
    void run(std::function<void()> body) { runThread(std::move(body), 60 * sim::kSecond); }

    DWORD ctx(SerialOpen* h) const { return reinterpret_cast<DWORD>(h); }

    // One request on a simulated thread; the last error is preset to a sentinel so that an
    // untouched error shows.
    IoctlOutcome request(SerialOpen* h, DWORD code, void* in, DWORD inSize, void* out,
                         DWORD outSize, bool withActual = true) {
        IoctlOutcome o;
        run([&] {
            SetError(kSentinel);
            o.result =
                COM_IOControl(ctx(h), code, static_cast<BYTE*>(in), inSize, static_cast<BYTE*>(out),
                              outSize, withActual ? &o.actual : nullptr);
            o.error = GetError();
        });
        return o;
    }
    IoctlOutcome request(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
        return request(handle_, code, in, inSize, out, outSize);
    }

    DCB currentDcb() {
        DCB dcb;
        IoctlOutcome o = request(IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb);
        EXPECT_EQ(o.result, 1u);
        return dcb;
    }
    IoctlOutcome setDcb(DCB dcb) {
        return request(IOCTL_SERIAL_SET_DCB, &dcb, sizeof dcb, nullptr, 0);
    }
    IoctlOutcome setWaitMask(SerialOpen* h, DWORD mask) {
        return request(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
    }
    // The same from a simulated thread that is already running.
    DWORD setWaitMaskHere(SerialOpen* h, DWORD mask) {
        return COM_IOControl(ctx(h), IOCTL_SERIAL_SET_WAIT_MASK, reinterpret_cast<BYTE*>(&mask),
                             sizeof mask, nullptr, 0, nullptr);
    }

    // Pretends the receive path holds `count` bytes (contents 0x5A).
    void fillRing(DWORD count) { zan::test::fillRing(*port_, count); }
    void setFlow(DWORD bits) {
        run([&] { FlowStateSet(port_, bits); });
    }

    bool dtrHigh() const { return (uart_->mcr() & 0x01) != 0; }
    bool rtsHigh() const { return (uart_->mcr() & 0x02) != 0; }

    // What a refused request must leave as it was.
    struct Snapshot {
        std::vector<std::uint8_t> dcb, timeouts;
        DWORD flow, waitMask, union_, rxRead, rxWrite, immediatePending;
        std::uint8_t lcr, mcr, ier;
        std::uint16_t divisor;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const {
        Snapshot s;
        auto bytes = [](const void* p, std::size_t n) {
            auto* b = static_cast<const std::uint8_t*>(p);
            return std::vector<std::uint8_t>(b, b + n);
        };
        s.dcb = bytes(&port_->PortDcb, sizeof(DCB));
        s.timeouts = bytes(&port_->PortTimeouts, sizeof(COMMTIMEOUTS));
        s.flow = port_->FlowState;
        s.waitMask = handle_->WaitMask;
        s.union_ = port_->EventMaskUnion;
        s.rxRead = port_->RxRead;
        s.rxWrite = port_->RxWrite;
        s.immediatePending = port_->ImmediatePending;
        s.lcr = uart_->lcr();
        s.mcr = uart_->mcr();
        s.ier = uart_->ier();
        s.divisor = uart_->divisor();
        return s;
    }

    sim::Uart16550* uart_ = nullptr;
    CardContext* card_ = nullptr;
    SerialPort* port_ = nullptr;
    SerialOpen* handle_ = nullptr;
};

}  // namespace zan::test
