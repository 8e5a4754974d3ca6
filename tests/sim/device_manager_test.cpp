// The device manager against a small test driver (TestDriver.dll, prefix TST) that logs each
// entry-point call: active keys, names and indices, nested activation, application calls by
// name and handle, deactivation and the process-exit notification.
#include "sim/device_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/registry.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

using test::DeviceTest;

// The tests describe devices as registry keys, call the manager on simulated threads and judge it
// by its active list, the registry and the driver's log. Contexts are not fixed numbers, so
// expected log lines take them from the active list.
class DeviceManagerTest : public DeviceTest {
  protected:
    DeviceOptions options() override {
        DeviceOptions o;
        o.libraryDir = ZAN_BINARY_DIR "/tests/modules";
        return o;
    }
    Registry& registry() { return device().registry(); }
    DeviceManager& devices() { return device().devices(); }

    // A device key for the test driver.
    std::string testKey(const std::string& name) {
        std::string key = "Drivers\\BuiltIn\\" + name;
        // Dll and Prefix are the least an activation needs. Other values already under the key
        // stay, so a test that reuses a name has to delete the key first.
        registry().setText(key, "Dll", "TestDriver.dll");
        registry().setText(key, "Prefix", "TST");
        return key;
    }

    // Activates on a simulated thread; gives the handle and the thread's last error.
    std::pair<std::uint32_t, std::uint32_t> activate(const std::string& key,
                                                     std::uint32_t client = 0) {
        std::uint32_t handle = 0, error = 0;
        runThread([&] {
            // Clears what an earlier call may have left, so the error read below belongs to this
            // activation. It is read inside the lambda because the last error is kept per thread.
            SetError(0);
            handle = devices().activate(key, client);
            error = GetError();
        });
        return {handle, error};
    }

    // The driver's log lines (without the entry routine's), each without its line break.
    std::vector<std::string> driverCalls() {
        std::vector<std::string> calls;
        for (const DebugLine& line : device().debug().lines()) {
            std::string text = line.text;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.rfind("TST_", 0) == 0) calls.push_back(text);
        }
        return calls;
    }
    // Context of the i-th active device, and of its k-th open, as the test driver hands them out.
    std::string ctx(std::size_t i) { return hex(devices().active().at(i).context); }
    std::string openCtx(std::size_t i, unsigned k) {
        // The driver numbers its opens in the low 12 bits: context c000 and open 1 give c000001.
        // This holds while k is below 4096 and the context fits in 20 bits.
        return hex((devices().active().at(i).context << 12) | k);
    }
    static std::string hex(std::uint32_t v) {
        char buf[16];
        // Lower case, without prefix or leading zeros, to match the driver's own output:
        // 0x00C0FFEE gives c0ffee.
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }
};

TEST_F(DeviceManagerTest, ActivationWritesTheActiveKeyBeforeInitAndKeepsTheContext) {
    std::string key = testKey("Port1");
    auto [handle, error] = activate(key, 0x00C0FFEE);
    ASSERT_NE(handle, 0u) << devices().lastFailure();

    auto active = devices().active();
    ASSERT_EQ(active.size(), 1u);
    const ActiveDevice& dev = active[0];
    EXPECT_EQ(dev.handle, handle);
    EXPECT_EQ(dev.name, "TST1:");
    EXPECT_EQ(dev.prefix, "TST");
    EXPECT_EQ(dev.key, key);
    EXPECT_EQ(dev.activeKey, "Drivers\\Active\\01");
    EXPECT_GE(dev.context, 0xC000u);
    EXPECT_EQ(registry().getText(dev.activeKey, "Key"), key);
    EXPECT_EQ(registry().getText(dev.activeKey, "Name"), "TST1:");
    EXPECT_EQ(registry().getDword(dev.activeKey, "ClientInfo"), 0x00C0FFEEu);
    // The driver saw the finished active key, and the client word as its bus context.
    EXPECT_EQ(driverCalls(), (std::vector<std::string>{
                                 "TST_Init Drivers\\Active\\01 name=TST1: client=c0ffee bus=c0ffee",
                                 "TST_Init done Drivers\\Active\\01 gives " + ctx(0)}));
}

TEST_F(DeviceManagerTest, TheLibraryIsAttachedOnceAndTurnsOffThreadNotifications) {
    // The library stays loaded for the life of the process, as on the target.
    if (void* loaded =
            dlopen(ZAN_BINARY_DIR "/tests/modules/TestDriver.dll", RTLD_NOW | RTLD_NOLOAD)) {
        // RTLD_NOLOAD loads nothing, but a hit still adds a reference to the library, which is
        // given back here.
        dlclose(loaded);
        // The attach call happens once per process, so if the library is loaded already, its line
        // is not in this device's log and the counts below could not hold.
        GTEST_SKIP() << "an earlier test in this process attached the library already";
    }
    activate(testKey("Port1"));
    activate(testKey("Port2"));
    // The second count takes DllEntry lines with any reason. Both being 1 means that two
    // activations logged one attach and no other notification.
    EXPECT_EQ(device().debug().count("DllEntry reason=1"), 1u);
    EXPECT_EQ(device().debug().count("DllEntry"), 1u);
    EXPECT_EQ(devices().threadNotificationsDisabled().size(), 1u);
    EXPECT_NE(devices().threadNotificationsDisabled().at(0), 0u);
}

// One naming situation: the devices already listed, the Index the key asks for, and the name that
// must come out. A missing index and index 0 differ: without one the manager searches, with 0 it
// must use TST0:.
struct NameCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> existing;  // name, prefix
    std::optional<std::uint32_t> index;
    std::string name;  // "" = no name
};

TEST_F(DeviceManagerTest, NamesComeFromIndexOrTheFirstFreeNumber) {
    auto all = [](const char* prefix, int from, int to) {
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = from; i <= to; ++i) list.push_back({prefix + std::to_string(i) + ":", prefix});
        return list;
    };
    // The search runs from 1 to 9 and then tries 0. With all ten taken the activation still
    // succeeds, but the device has no name; a taken Index, by contrast, makes the activation fail.
    const std::vector<NameCase> cases = {
        {"nothing active", {}, std::nullopt, "TST1:"},
        {"index 0", {}, 0u, "TST0:"},
        {"index 5 with TST1: taken", {{"TST1:", "TST"}}, 5u, "TST5:"},
        {"1 and 2 taken", {{"TST1:", "TST"}, {"TST2:", "TST"}}, std::nullopt, "TST3:"},
        {"a gap is filled", {{"TST1:", "TST"}, {"TST3:", "TST"}}, std::nullopt, "TST2:"},
        {"names compare in any case", {{"tst1:", "tst"}}, std::nullopt, "TST2:"},
        {"1 to 9 taken gives 0", all("TST", 1, 9), std::nullopt, "TST0:"},
        {"0 to 9 taken gives no name", all("TST", 0, 9), std::nullopt, ""},
        {"other prefixes do not count", all("COM", 0, 9), std::nullopt, "TST1:"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        runThread([&] {
            // Devices of the previous case would count as taken names, so each case starts by
            // removing them, including those added without a driver.
            for (const ActiveDevice& a : devices().active()) devices().deactivate(a.handle);
        });
        ASSERT_TRUE(devices().active().empty());
        for (const auto& [name, prefix] : c.existing) {
            devices().addExisting(name, "Drivers\\BuiltIn\\Other", prefix);
        }
        // testKey rewrites only Dll and Prefix, so without this an Index from an earlier case
        // would still apply to the next one.
        registry().deleteKey("Drivers\\BuiltIn\\Port");
        std::string key = testKey("Port");
        if (c.index) registry().setDword(key, "Index", *c.index);
        auto [handle, error] = activate(key);
        ASSERT_NE(handle, 0u) << devices().lastFailure();
        auto active = devices().active();
        ASSERT_EQ(active.size(), c.existing.size() + 1);
        EXPECT_EQ(active.back().name, c.name);
        // A nameless device has no Name value at all, which is not the same as an empty text.
        EXPECT_EQ(registry().getText(active.back().activeKey, "Name"),
                  c.name.empty() ? std::nullopt : std::optional<std::string>(c.name));
    }
}

TEST_F(DeviceManagerTest, ActiveKeysAreNumberedInSequenceAndSkipTakenNumbers) {
    registry().createKey("Drivers\\Active\\02");  // left by someone else
    devices().addExisting("COM1:", "Drivers\\BuiltIn\\Serial", "COM");
    activate(testKey("A"));
    activate(testKey("B"));
    auto active = devices().active();
    ASSERT_EQ(active.size(), 3u);
    // Entry 01 goes to the existing COM1:, 02 is skipped because the key is there, and the two
    // activations get 03 and 04.
    EXPECT_EQ(active[0].activeKey, "Drivers\\Active\\01");
    EXPECT_EQ(active[1].activeKey, "Drivers\\Active\\03");
    EXPECT_EQ(active[2].activeKey, "Drivers\\Active\\04");
    EXPECT_FALSE(registry().valueExists("Drivers\\Active\\01", "ClientInfo"));
    EXPECT_EQ(registry().getText("Drivers\\Active\\01", "Name"), "COM1:");
}

TEST_F(DeviceManagerTest, AnIndexWhoseNameIsInUseIsRefused) {
    devices().addExisting("TST3:", "Drivers\\BuiltIn\\Other", "TST");
    std::string key = testKey("Port");
    // Prefix TST with Index 3 asks for TST3:, which was just taken. A fixed index has no fallback
    // to the next free number.
    registry().setDword(key, "Index", 3);
    auto [handle, error] = activate(key);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error, 2404u);
    EXPECT_EQ(devices().active().size(), 1u);
    // The name is settled before the driver is called, so a refusal leaves no init behind that
    // would need a matching deinit.
    EXPECT_TRUE(driverCalls().empty());
}

TEST_F(DeviceManagerTest, InitFailingRemovesTheActiveKeyAndFreesTheName) {
    std::string failing = testKey("Failing");
    registry().setDword(failing, "InitResult", 0);
    auto [handle, error] = activate(failing);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(devices().active().empty());
    // The key is written before the init so that the driver can read it, which means a failed init
    // has to take it away again.
    EXPECT_TRUE(registry().subkeys("Drivers\\Active").empty());

    auto [second, error2] = activate(testKey("Working"));
    ASSERT_NE(second, 0u);
    EXPECT_EQ(devices().active().at(0).name, "TST1:");
}

TEST_F(DeviceManagerTest, ActivationInsideInitRunsNestedAndTakesTheNextName) {
    std::string inner = testKey("Inner");
    std::string outer = testKey("Outer");
    // The driver activates the key named by Nested from within its own init, so the manager is
    // entered again before the first call returns. The outer device must hold its name by then, or
    // the inner one would get TST1: too.
    registry().setText(outer, "Nested", inner);
    auto [handle, error] = activate(outer, 0x77);
    ASSERT_NE(handle, 0u);

    auto active = devices().active();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].name, "TST1:");
    EXPECT_EQ(active[0].key, outer);
    EXPECT_EQ(active[1].name, "TST2:");
    EXPECT_EQ(active[1].key, inner);
    // The inner device got the outer context as its client word, while the outer _Init ran.
    EXPECT_EQ(registry().getDword(active[1].activeKey, "ClientInfo"), active[0].context);
    std::string outerContext = ctx(0);
    EXPECT_EQ(driverCalls(), (std::vector<std::string>{
                                 "TST_Init Drivers\\Active\\01 name=TST1: client=77 bus=77",
                                 "TST_Init Drivers\\Active\\02 name=TST2: client=" + outerContext +
                                     " bus=" + outerContext,
                                 "TST_Init done Drivers\\Active\\02 gives " + ctx(1),
                                 "TST_Init nested " + inner + " gave " + hex(active[1].handle),
                                 "TST_Init done Drivers\\Active\\01 gives " + outerContext}));
}

TEST_F(DeviceManagerTest, BadDeviceKeysFailWithoutReachingAnyDriver) {
    struct Case {
        const char* what;
        std::string dll;     // "" = no "Dll"
        std::string prefix;  // "" = no "Prefix"
        std::uint32_t error;
    };
    // Each case breaks one thing in an otherwise good key. The two paths with a directory lead to
    // a library that exists, so 87 there means the form was refused; 126 means a bare name was not
    // found, and 127 that the library lacks the prefix's entry points.
    const std::vector<Case> cases = {
        {"no Dll", "", "TST", 87},
        {"Dll with a directory", "../modules/TestDriver.dll", "TST", 87},
        {"Dll with an absolute path", ZAN_BINARY_DIR "/tests/modules/TestDriver.dll", "TST", 87},
        {"Dll that does not exist", "Missing.dll", "TST", 126},
        {"no Prefix", "TestDriver.dll", "", 87},
        {"Prefix of four letters", "TestDriver.dll", "TSTX", 87},
        {"Prefix with a symbol", "TestDriver.dll", "T_T", 87},
        {"Prefix the library lacks", "TestDriver.dll", "XYZ", 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string key = "Drivers\\BuiltIn\\Bad";
        registry().deleteKey(key);
        registry().createKey(key);
        // An empty text in the table means the value is left out, not written as an empty text.
        if (!c.dll.empty()) registry().setText(key, "Dll", c.dll);
        if (!c.prefix.empty()) registry().setText(key, "Prefix", c.prefix);
        auto [handle, error] = activate(key);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(error, c.error) << devices().lastFailure();
        EXPECT_FALSE(devices().lastFailure().empty());
    }
    // A key that does not exist gives 2, which sets it apart from a key that exists but lacks a
    // usable value.
    auto [handle, error] = activate("Drivers\\BuiltIn\\NoSuchKey");
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error, 2u);
    EXPECT_TRUE(devices().active().empty());
    // Loading the library for the last case may log a DllEntry line, but driverCalls filters that
    // out, so an empty list means no TST_ entry point logged a call.
    EXPECT_TRUE(driverCalls().empty());
}

TEST_F(DeviceManagerTest, ApplicationsReachTheDriverByNameWithTheirOpenContext) {
    activate(testKey("Port1"));
    activate(testKey("Port2"));
    // Remembers how many lines the activations logged, so that they can be cut off and only the
    // application's calls are compared.
    std::size_t before = driverCalls().size();
    runThread([&] {
        std::uint32_t h = devices().open("tst2:", 0xC0000000, 3);
        ASSERT_NE(h, 0u);
        char buffer[4] = {0};
        EXPECT_EQ(devices().read(h, buffer, 4), 4u);
        EXPECT_EQ(buffer[0], 'R');
        EXPECT_EQ(devices().write(h, "abc", 3), 3u);
        EXPECT_EQ(devices().seek(h, -5, 1), 7u);
        // Two DWORDs make the 8 bytes passed in, and the driver logs them as size=1,2. actual
        // starts at 99 so that the 0 below must have been written by the call.
        DWORD in[2] = {1, 2};
        std::uint32_t actual = 99;
        EXPECT_TRUE(devices().ioControl(h, 0x1B0004, in, 8, nullptr, 0, &actual));
        EXPECT_EQ(actual, 0u);
        EXPECT_TRUE(devices().close(h));
    });
    std::vector<std::string> calls = driverCalls();
    calls.erase(calls.begin(), calls.begin() + before);
    // Calls on a handle carry the open's context, not the device's. Index 1 is the second device
    // and 0 its first open.
    std::string open = openCtx(1, 0);
    EXPECT_EQ(
        calls,
        (std::vector<std::string>{
            "TST_Open " + ctx(1) + " access=c0000000 share=3", "TST_Read " + open + " count=4",
            "TST_Write " + open + " count=3", "TST_Seek " + open + " amount=-5 type=1",
            "TST_IOControl " + open + " code=1B0004 in=8 size=1,2 out=0", "TST_Close " + open}));
}

TEST_F(DeviceManagerTest, OpenFailuresGiveNoHandleAndTheirLastError) {
    std::string refusing = testKey("Refusing");
    registry().setDword(refusing, "OpenError", 55);
    activate(refusing);                                                 // TST1:
    devices().addExisting("COM1:", "Drivers\\BuiltIn\\Serial", "COM");  // no driver behind it
    runThread([&] {
        EXPECT_EQ(devices().open("TST1:", 0, 0), 0u);
        EXPECT_EQ(GetError(), 55u) << "the driver's own error";
        EXPECT_EQ(devices().open("TST9:", 0, 0), 0u);
        EXPECT_EQ(GetError(), 2u);
        EXPECT_EQ(devices().open("TST1", 0, 0), 0u) << "the colon is part of the name";
        EXPECT_EQ(GetError(), 2u);
        // The name exists but has no driver, which gives 50 and not the 2 of an unknown name.
        EXPECT_EQ(devices().open("COM1:", 0, 0), 0u);
        EXPECT_EQ(GetError(), 50u);
    });
}

// Calls on a handle that is closed, never existed, or names a device rather than an open
// handle fail with 6 and never reach the driver.
TEST_F(DeviceManagerTest, CallsOnBadHandlesFailWithInvalidHandleWithoutReachingTheDriver) {
    auto [deviceHandle, error] = activate(testKey("Port1"));
    std::uint32_t closed = 0;
    runThread([&] {
        closed = devices().open("TST1:", 0, 0);
        ASSERT_TRUE(devices().close(closed));
    });
    std::size_t before = driverCalls().size();
    for (std::uint32_t h : {closed, deviceHandle, 0u, 12345u}) {
        SCOPED_TRACE(h);
        runThread([&] {
            char buffer[4];
            std::uint32_t actual = 0;
            // Each call starts from 0, or the 6 left by the one before would satisfy the next
            // check by itself.
            SetError(0);
            // Calls that return a count or position fail with all bits set, since 0 can be a valid
            // result there; those that return a truth value fail with false.
            EXPECT_EQ(devices().read(h, buffer, 4), 0xFFFFFFFFu);
            EXPECT_EQ(GetError(), 6u);
            SetError(0);
            EXPECT_EQ(devices().write(h, buffer, 4), 0xFFFFFFFFu);
            EXPECT_EQ(GetError(), 6u);
            SetError(0);
            EXPECT_EQ(devices().seek(h, 0, 0), 0xFFFFFFFFu);
            EXPECT_EQ(GetError(), 6u);
            SetError(0);
            EXPECT_FALSE(devices().ioControl(h, 0x1B0004, nullptr, 0, nullptr, 0, &actual));
            EXPECT_EQ(GetError(), 6u);
            SetError(0);
            EXPECT_FALSE(devices().close(h));
            EXPECT_EQ(GetError(), 6u);
        });
    }
    EXPECT_EQ(driverCalls().size(), before);
}

TEST_F(DeviceManagerTest, DeactivateRunsDeinitAndCutsOffOpenHandles) {
    auto [deviceHandle, error] = activate(testKey("Port1"));
    std::uint32_t h = 0;
    runThread([&] { h = devices().open("TST1:", 0, 0); });
    ASSERT_NE(h, 0u);
    std::string activeKey = devices().active().at(0).activeKey;
    std::uint32_t context = devices().active().at(0).context;

    runThread([&] { EXPECT_TRUE(devices().deactivate(deviceHandle)); });
    // The deinit gets the device's context. It is the last line logged, so no close for the handle
    // still open follows it.
    EXPECT_EQ(driverCalls().back(), "TST_Deinit " + hex(context));
    EXPECT_FALSE(registry().keyExists(activeKey));
    EXPECT_TRUE(devices().active().empty());

    std::size_t before = driverCalls().size();
    // The handle was never closed, yet it is dead: reading and closing fail with 6. The name is
    // gone, so open gives 2, and a second deactivation fails with 6.
    runThread([&] {
        char buffer[4];
        EXPECT_EQ(devices().read(h, buffer, 4), 0xFFFFFFFFu);
        EXPECT_EQ(GetError(), 6u);
        EXPECT_FALSE(devices().close(h));
        EXPECT_EQ(GetError(), 6u);
        EXPECT_EQ(devices().open("TST1:", 0, 0), 0u);
        EXPECT_EQ(GetError(), 2u);
        EXPECT_FALSE(devices().deactivate(deviceHandle));
        EXPECT_EQ(GetError(), 6u);
    });
    EXPECT_EQ(driverCalls().size(), before);
}

TEST_F(DeviceManagerTest, ProcessExitNotifiesThenClosesEachHandleOfThatProcessOnly) {
    activate(testKey("Port1"));
    std::uint32_t first = 0, second = 0, others = 0;
    ThreadId app = kernel().spawn(
        "app",
        [&] {
            first = devices().open("TST1:", 0, 0);
            second = devices().open("TST1:", 0, 0);
        },
        kDefaultPriority, "app.exe");
    // The thread has to finish before first and second are used, since it writes them by
    // reference.
    kernel().runUntilFinished(app, kSecond);
    ThreadId other = kernel().spawn(
        "other", [&] { others = devices().open("TST1:", 0, 0); }, kDefaultPriority, "other.exe");
    kernel().runUntilFinished(other, kSecond);
    ASSERT_NE(first, 0u);
    ASSERT_NE(others, 0u);

    std::size_t before = driverCalls().size();
    runThread([&] { devices().processExit("app.exe"); });
    std::vector<std::string> calls = driverCalls();
    calls.erase(calls.begin(), calls.begin() + before);
    // Each handle is notified and closed before the next one is touched, in the order they were
    // opened. The notification carries 16 bytes, logged with 16 and 4 as its first words. The
    // other process's open does not appear.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "TST_IOControl " + openCtx(0, 0) + " code=10303FF in=16 size=16,4 out=0",
                         "TST_Close " + openCtx(0, 0),
                         "TST_IOControl " + openCtx(0, 1) + " code=10303FF in=16 size=16,4 out=0",
                         "TST_Close " + openCtx(0, 1)}));
    runThread([&] {
        char buffer[1];
        EXPECT_EQ(devices().read(first, buffer, 1), 0xFFFFFFFFu);
        EXPECT_EQ(GetError(), 6u);
        EXPECT_EQ(devices().read(others, buffer, 1), 1u) << "another process's handle stays";
    });
}

TEST_F(DeviceManagerTest, PowerNotificationsReachEveryActiveDriver) {
    activate(testKey("A"));
    activate(testKey("B"));
    // Listed as active but without a driver, so the power calls have to pass it over.
    devices().addExisting("COM1:", "Drivers\\BuiltIn\\Serial", "COM");
    std::size_t before = driverCalls().size();
    runThread([&] {
        devices().powerDown();
        devices().powerUp();
    });
    std::vector<std::string> calls = driverCalls();
    calls.erase(calls.begin(), calls.begin() + before);
    // Power down goes from the last device to the first, power up from the first to the last.
    EXPECT_EQ(calls, (std::vector<std::string>{"TST_PowerDown " + ctx(1), "TST_PowerDown " + ctx(0),
                                               "TST_PowerUp " + ctx(0), "TST_PowerUp " + ctx(1)}));
}

TEST_F(DeviceManagerTest, DeviceActivateFromDriverCodeUsesTheManager) {
    std::string key = testKey("Port1");
    HANDLE handle = nullptr;
    runThread([&] {
        // The wide path spells the same key that testKey made. The handle is stored before the
        // failing call, so that call's null cannot replace it.
        handle = DeviceActivate(L"Drivers\\BuiltIn\\Port1", 5);
        EXPECT_EQ(DeviceActivate(nullptr, 5), nullptr);
        EXPECT_EQ(GetError(), 87u);
    });
    ASSERT_NE(handle, nullptr);
    auto active = devices().active();
    ASSERT_EQ(active.size(), 1u);
    // A HANDLE is a pointer type that carries the manager's 32-bit number, so it is turned into an
    // integer to compare.
    EXPECT_EQ(active[0].handle, reinterpret_cast<std::uintptr_t>(handle));
    EXPECT_EQ(registry().getDword(active[0].activeKey, "ClientInfo"), 5u);
}

}  // namespace
}  // namespace zan::sim
