// A scripted UART register file for unit tests of the UART layer and the serial handlers: it
// keeps the registers the driver programs (divisor latch and clock select behind DLAB, IER,
// FCR, LCR, MCR, SCR), answers LSR, MSR and RBR from what a test queued, and logs every access
// with its virtual time. And a fixture with one port bound to a card through "ClientInfo".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "card/card_context.h"
#include "serial/serial_port.h"
#include "sim/device.h"
#include "sim/io_bus.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "tests/support/device_fixture.h"
#include "tests/unit/serial_unit_support.h"
#include "uart/uart.h"

namespace zan::test {

struct RegisterAccess {
    bool write;
    std::uint32_t offset;
    std::uint8_t value;
    bool dlab;  // LCR bit 7 at the time of the access
    sim::Nanos at;
};

class ScriptedUart final : public sim::IoDevice {
  public:
    explicit ScriptedUart(sim::Kernel& kernel) : kernel_(kernel) {}

    std::uint8_t read8(std::uint32_t offset) override {
        std::uint8_t value = 0;
        switch (offset) {
            case 0:
                if (dlab()) {
                    value = dll;
                } else if (!rx.empty()) {
                    value = rx.front();
                    rx.pop_front();
                }
                break;
            case 1:
                value = dlab() ? dlm : ier;
                break;
            case 2:
                value = iir;
                break;
            case 3:
                value = lcr;
                break;
            case 4:
                value = mcr;
                break;
            case 5:
                if (!lsrScript.empty()) {
                    value = lsrScript.front();
                    lsrScript.pop_front();
                } else {
                    value = static_cast<std::uint8_t>(0x60 | (rx.empty() ? 0 : 0x01));
                }
                break;
            case 6:
                value = msr;
                break;
            case 7:
                value = scr;
                break;
        }
        log.push_back({false, offset, value, dlab(), kernel_.now()});
        return value;
    }

    void write8(std::uint32_t offset, std::uint8_t value) override {
        log.push_back({true, offset, value, dlab(), kernel_.now()});
        switch (offset) {
            case 0:
                if (dlab()) {
                    dll = value;
                } else {
                    thr.push_back(value);
                }
                break;
            case 1:
                if (dlab()) {
                    dlm = value;
                } else {
                    ier = value;
                    ierWrites.push_back(value);
                }
                break;
            case 2:
                fcr.push_back(value);
                break;
            case 3:
                lcr = value;
                break;
            case 4:
                mcr = value;
                break;
            case 7:
                if (dlab()) {
                    clockSelect = value;
                } else {
                    scr = value;
                }
                break;
        }
    }

    bool dlab() const { return (lcr & 0x80) != 0; }
    std::uint16_t divisor() const { return static_cast<std::uint16_t>(dll | (dlm << 8)); }
    std::size_t reads(std::uint32_t offset) const { return count(false, offset); }
    std::size_t writes(std::uint32_t offset) const { return count(true, offset); }
    void clearLog() {
        log.clear();
        thr.clear();
        fcr.clear();
        ierWrites.clear();
    }

    // Registers as the driver left them.
    std::uint8_t dll = 12, dlm = 0, clockSelect = 0, ier = 0, iir = 0x01, lcr = 0, mcr = 0, scr = 0;
    // Inputs a test sets: MSR as read, LSR values for the next reads (then data ready from rx),
    // bytes waiting in the receiver.
    std::uint8_t msr = 0;
    std::deque<std::uint8_t> lsrScript;
    std::deque<std::uint8_t> rx;
    // Outputs: bytes written to THR, FCR values, IER values, every access.
    std::vector<std::uint8_t> thr;
    std::vector<std::uint8_t> fcr;
    std::vector<std::uint8_t> ierWrites;
    std::vector<RegisterAccess> log;

  private:
    std::size_t count(bool write, std::uint32_t offset) const {
        std::size_t n = 0;
        for (const auto& a : log) n += (a.write == write && a.offset == offset) ? 1 : 0;
        return n;
    }
    sim::Kernel& kernel_;
};

// One port record bound to a PCI serial card, with its UART at kBase on the scripted register
// file. Handlers and UART operations are called straight from simulated threads.
class UartUnitTest : public DeviceTest {
  protected:
    static constexpr DWORD kBase = 0x3F8;
    static constexpr const char* kActiveKey = "Drivers\\Active\\60";

    void SetUp() override {
        DeviceTest::SetUp();
        regs_ = &device().add<ScriptedUart>(kernel());
        device().bus().mapIo(kBase, 8, *regs_);
        card_ = &addPciSerialCard(device(), kBase, kActiveKey);
    }

    // A zero-filled port record whose UartHw UartCreate made; opened as the first open does.
    SerialPort* makeOpenPort() {
        SerialPort* port = &device().add<SerialPort>();
        std::memset(port, 0, sizeof *port);
        run([&] {
            ASSERT_EQ(UartCreate(L"Drivers\\Active\\60", port), 1);
            port->UartBase = kBase;
            ASSERT_EQ(UartOpen(port), 1);
        });
        return port;
    }

    void run(std::function<void()> body) { runThread(std::move(body), 60 * sim::kSecond); }

    static DCB dcb(DWORD baud, BYTE byteSize = 8, BYTE parity = NOPARITY,
                   BYTE stopBits = ONESTOPBIT) {
        DCB d;
        std::memset(&d, 0, sizeof d);
        d.DCBlength = sizeof d;
        d.BaudRate = baud;
        d.ByteSize = byteSize;
        d.Parity = parity;
        d.StopBits = stopBits;
        return d;
    }

    ScriptedUart* regs_ = nullptr;
    CardContext* card_ = nullptr;
};

}  // namespace zan::test
