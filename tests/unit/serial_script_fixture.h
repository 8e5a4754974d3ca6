// A serial port brought up by COM_Init and opened by COM_Open over the scripted register file,
// with no card interrupt: tests play the interrupt thread themselves by calling the handlers on
// a simulated thread, so every byte's arrival time is exact.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_receive.h"
#include "serial/serial_transmit.h"
#include "tests/unit/uart_script.h"

namespace zan::test {

constexpr DWORD kReadWriteAccess = ACCESS_READ | ACCESS_WRITE;

class SerialScriptTest : public UartUnitTest {
  protected:
    static constexpr const char* kDeviceKey = "Drivers\\BuiltIn\\ScriptSerial";

    void SetUp() override {
        UartUnitTest::SetUp();
        device().registry().setText(kActiveKey, "Key", kDeviceKey);
        device().registry().setDword(kDeviceKey, "DeviceArrayIndex", 1);
    }

    SerialPort* init() {
        SerialPort* port = nullptr;
        run([&] { port = SerialPortFromContext(COM_Init(L"Drivers\\Active\\60", nullptr)); });
        return port;
    }
    SerialOpen* open(SerialPort* port, DWORD access, DWORD* error = nullptr) {
        SerialOpen* handle = nullptr;
        run([&] {
            SetError(0);
            handle = SerialOpenFromContext(COM_Open(reinterpret_cast<DWORD>(port), access, 0));
            if (error) *error = GetError();
        });
        return handle;
    }
    DWORD close(SerialOpen* handle, DWORD* error = nullptr) {
        DWORD result = 0;
        run([&] {
            SetError(0);
            result = COM_Close(reinterpret_cast<DWORD>(handle));
            if (error) *error = GetError();
        });
        return result;
    }
    // An initialised port with one read/write handle.
    void bringUp() {
        port_ = init();
        ASSERT_NE(port_, nullptr);
        handle_ = open(port_, kReadWriteAccess);
        ASSERT_NE(handle_, nullptr);
    }

    // The interrupt thread's part: n bytes arrive in the UART and each gets its interrupt.
    void receive(const std::vector<std::uint8_t>& bytes) {
        run([&] {
            for (std::uint8_t b : bytes) {
                regs_->rx.push_back(b);
                ReceiveInterrupt(port_);
            }
        });
    }
    // Pretends the ring holds `count` bytes (contents 0x5A) from index 0.
    void fillRing(DWORD count) { zan::test::fillRing(*port_, count); }

    // What a simulated application thread saw.
    struct CallOutcome {
        DWORD result = 0;
        DWORD error = 0;
        sim::Nanos started = 0;
        sim::Nanos ended = 0;
    };

    SerialPort* port_ = nullptr;
    SerialOpen* handle_ = nullptr;
};

}  // namespace zan::test
