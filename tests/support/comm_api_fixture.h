// Tests of the applications' serial interface: the default board booted, application code on
// simulated threads of its own process, and a way to hold each API call against the control
// request it makes (the same call, once through the API and once as DeviceIoControl, must end
// alike in result, last error, output and the port's state afterwards).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart_board.h"
#include "sim/kernel.h"

// Last: its macros must meet none of the simulator's names.
#include <pegdser.h>
#include <windows.h>

namespace zan::test {

using Bytes = std::vector<std::uint8_t>;

// The last error is preset to this before each call, so "left as it was" shows.
constexpr DWORD kUntouched = 0x5A5A;
// COM2: is the PCI card's UART with a loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD).
inline const WCHAR* const kLoopPort = TEXT("COM2:");

template <class T>
Bytes bytesOf(const T& record) {
    Bytes b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    return b;
}

// --- Application calls (on simulated threads) -------------------------------------------------
inline HANDLE open(const WCHAR* name, DWORD access) {
    return CreateFile(name, access, 0, NULL, OPEN_EXISTING, 0, NULL);
}
// The control request as an application would send it: output buffer of outSize bytes
// (none when nullopt) with an actual-size word.
inline BOOL request(HANDLE h, DWORD code, std::optional<Bytes> in, std::optional<DWORD> outSize,
                    Bytes& out) {
    Bytes input = in.value_or(Bytes{});
    input.reserve(1);
    out.assign(outSize.value_or(0), 0);
    out.reserve(1);
    DWORD actual = 0;
    return DeviceIoControl(h, code, in ? input.data() : NULL, static_cast<DWORD>(input.size()),
                           outSize ? out.data() : NULL, outSize.value_or(0), &actual, NULL);
}
inline Bytes state(HANDLE h, DWORD getCode, DWORD size) {
    Bytes out;
    EXPECT_TRUE(request(h, getCode, std::nullopt, size, out)) << std::hex << getCode;
    return out;
}
inline Bytes word(DWORD value) {
    return bytesOf(value);
}
// Writes the text (through the plug on COM2:, it comes back).
inline void send(HANDLE h, const char* text) {
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, NULL));
}
inline void setParity(HANDLE h, BYTE parity) {
    DCB d;
    ASSERT_TRUE(GetCommState(h, &d));
    d.Parity = parity;
    ASSERT_TRUE(SetCommState(h, &d));
}
inline DWORD modemStatus(HANDLE h) {
    DWORD status = 0;
    EXPECT_TRUE(GetCommModemStatus(h, &status));
    return status;
}

class CommApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nlohmann::json board = sim::defaultBoardJson();
        sim::DeviceOptions options = sim::boardOptions(board);
        options.seed = seed();
        device_ = &sim::Device::create(options);
        sim::BootResult boot = sim::bootBoard(*device_, board);
        ASSERT_TRUE(boot.finished()) << boot.run.report;
    }
    void TearDown() override {
        if (!device_) return;
        for (const auto& m : kernel().misuses()) ADD_FAILURE() << "platform misuse: " << m;
        for (const auto& c : kernel().lockOrderCycles()) ADD_FAILURE() << "lock order: " << c;
    }

    // The scheduler's seed: 0 switches equal threads only at their quantum, others at random
    // scheduling points too.
    virtual std::uint64_t seed() const { return 0; }

    sim::Device& device() { return *device_; }
    sim::Kernel& kernel() { return device_->kernel(); }
    sim::Nanos now() { return kernel().now(); }

    sim::ThreadId spawn(const std::string& name, std::function<void()> body) {
        return kernel().spawn(name, std::move(body), sim::kDefaultPriority, "app.exe");
    }
    void finish(sim::ThreadId id, sim::Nanos limit = 120 * sim::kSecond) {
        sim::RunResult r = kernel().runUntilFinished(id, limit);
        ASSERT_EQ(r.end, sim::RunEnd::Finished) << sim::toString(r.end) << "\n" << r.report;
    }
    // Runs body on a simulated application thread to its end.
    void run(std::function<void()> body) { finish(spawn("app", std::move(body))); }

    sim::Device* device_ = nullptr;
};

// --- Calls against their requests -------------------------------------------------------------

struct Outcome {
    BOOL result = FALSE;
    DWORD error = 0;
    Bytes output;  // what the call gave back
    Bytes after;   // the port's state afterwards
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "{result " << o.result << ", error " << o.error << ", output";
    for (std::uint8_t b : o.output) os << ' ' << static_cast<int>(b);
    os << ", after";
    for (std::uint8_t b : o.after) os << ' ' << static_cast<int>(b);
    return os << '}';
}

// Which handle a case calls on.
enum class Target {
    ReadWrite,  // COM2: opened for reading and writing
    QueryOnly,  // COM2: opened with access 0 beside it
    Closed,     // a COM2: handle already closed
    Invalid,    // INVALID_HANDLE_VALUE
};

struct CallCase {
    const char* name;
    Target target;
    std::function<BOOL(HANDLE, Bytes& output)> api;
    std::function<BOOL(HANDLE, Bytes& output)> raw;  // the control request it stands for
    BOOL result;
    DWORD error;
    std::function<void(HANDLE readWrite)> setup = nullptr;
    std::optional<Bytes> output = std::nullopt;  // what the call must give back, when it matters
    std::optional<Bytes> after = std::nullopt;   // the state it must leave, when it matters
};

class CommApiCallTest : public CommApiTest {
  protected:
    // Runs each case twice on a freshly opened port (first open: default line settings), once
    // through the API and once as the raw request, and checks that both end alike and as the
    // case says. probe reads the port's state after the call through the read/write handle.
    void checkCases(const std::vector<CallCase>& cases,
                    std::function<Bytes(HANDLE readWrite)> probe) {
        run([&] {
            for (const CallCase& c : cases) {
                Outcome api = once(c, c.api, probe);
                Outcome raw = once(c, c.raw, probe);
                EXPECT_EQ(api, raw) << c.name << ": the API call and its request differ";
                EXPECT_EQ(api.result, c.result) << c.name;
                EXPECT_EQ(api.error, c.error) << c.name;
                if (c.output) {
                    EXPECT_EQ(api.output, *c.output) << c.name;
                }
                if (c.after) {
                    EXPECT_EQ(api.after, *c.after) << c.name;
                }
            }
        });
    }

  private:
    Outcome once(const CallCase& c, const std::function<BOOL(HANDLE, Bytes&)>& call,
                 const std::function<Bytes(HANDLE)>& probe) {
        HANDLE rw = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        HANDLE query = open(kLoopPort, 0);
        EXPECT_NE(rw, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_NE(query, INVALID_HANDLE_VALUE) << c.name;
        HANDLE closed = open(kLoopPort, 0);
        CloseHandle(closed);
        if (c.setup) c.setup(rw);
        HANDLE h = c.target == Target::ReadWrite   ? rw
                   : c.target == Target::QueryOnly ? query
                   : c.target == Target::Closed    ? closed
                                                   : INVALID_HANDLE_VALUE;
        Outcome o;
        SetLastError(kUntouched);
        o.result = call(h, o.output);
        o.error = GetLastError();
        if (probe) o.after = probe(rw);
        // The next case starts from a quiet line and an empty ring.
        ClearCommBreak(rw);
        Sleep(20);
        PurgeComm(rw, PURGE_RXCLEAR);
        CloseHandle(query);
        CloseHandle(rw);
        return o;
    }
};

}  // namespace zan::test
