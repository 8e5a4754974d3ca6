// Card bring-up through the device manager: boards with cards are booted, and the port devices,
// their registry keys and names are what applications and the port drivers see.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card_context.h"
#include "serial/serial_port.h"
#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/registry.h"

namespace {

using json = nlohmann::json;
using zan::sim::ActiveDevice;
using zan::sim::Device;

// The number is appended without padding, so serialKey(2) ends in "ZanPciToSerial2". Serial and
// parallel keys draw on one running number: on the default board the serial ports take 1 to 5 and
// the parallel port takes 6.
std::string serialKey(int n) {
    return "Drivers\\BuiltIn\\ZanPciToSerial" + std::to_string(n);
}
std::string parallelKey(int n) {
    return "Drivers\\BuiltIn\\ZanPciToParallel" + std::to_string(n);
}

class CardBringUpTest : public ::testing::Test {
  protected:
    // Call this first in each test, since the lookups below go through device_ and boot_. An
    // unfinished boot is recorded with its run report but does not stop the test, because EXPECT
    // is the form that works in a function returning a value.
    Device& boot(const json& board) {
        Device& dev = Device::create(zan::sim::boardOptions(board));
        boot_ = zan::sim::bootBoard(dev, board);
        EXPECT_TRUE(boot_.finished()) << boot_.run.report;
        device_ = &dev;
        return dev;
    }
    // Turns each misuse the simulated kernel recorded into a test failure, so a test can fail here
    // although its own checks passed. ADD_FAILURE does not return, so the whole list is reported.
    // Without a boot there is no kernel to ask.
    void TearDown() override {
        if (!device_) return;
        for (const auto& m : device_->kernel().misuses()) ADD_FAILURE() << "misuse: " << m;
    }

    zan::sim::Registry& registry() { return device_->registry(); }

    // Returns a copy of the first active device with this registry key, or nullopt. Use it where
    // the device name is not known beforehand.
    std::optional<ActiveDevice> byKey(const std::string& key) {
        for (const auto& d : device_->devices().active()) {
            if (d.key == key) return d;
        }
        return std::nullopt;
    }
    // Device names carry their trailing colon here, as in "COM2:", whereas friendly names show
    // "COM2" without it.
    std::optional<ActiveDevice> byName(const std::string& name) {
        return device_->devices().find(name);
    }
    // Goes from the card's position in the board list to its boot handle, then to the active
    // device with that handle, whose context value is the address of the CardContext. Gives null
    // for an index out of range, a card whose handle is 0, or a handle no longer among the active
    // devices.
    const CardContext* cardOf(std::size_t index) {
        if (index >= boot_.cards.size() || boot_.cards[index].handle == 0) return nullptr;
        for (const auto& d : device_->devices().active()) {
            if (d.handle == boot_.cards[index].handle) {
                return reinterpret_cast<const CardContext*>(d.context);
            }
        }
        return nullptr;
    }
    // The placeholder makes an absent value show up as a readable mismatch in the comparison.
    std::string friendlyName(const std::string& key) {
        return registry().getText(key, "FriendlyName").value_or("<missing>");
    }
    // Opens a device by name on a simulated thread; gives the handle (0 when refused).
    std::uint32_t openOnDevice(const std::string& name) {
        // Starts at a nonzero value so that a thread that never reaches open() cannot pass for a
        // refused open, which is 0.
        std::uint32_t handle = 1;
        auto id = device_->kernel().spawn(
            "app", [&] { handle = device_->devices().open(name, 0xC0000000u); });
        // The thread writes to a local variable by reference, so it is run to its end before the
        // handle is returned. The limit is ten seconds of simulated time.
        auto r = device_->kernel().runUntilFinished(id, 10 * zan::sim::kSecond);
        EXPECT_EQ(r.end, zan::sim::RunEnd::Finished) << r.report;
        return handle;
    }

    zan::sim::BootResult boot_;
    // Null until boot() has run; TearDown relies on that.
    Device* device_ = nullptr;
};

// Builds the board's list of devices that are active before the cards come up. Keys are numbered
// by position, so they stay distinct even for odd names, and the prefix is the first three
// characters: "LPT1:" gives "LPT".
json activeComDevices(const std::vector<std::string>& names) {
    json list = json::array();
    int n = 0;
    for (const auto& name : names) {
        list.push_back({{"name", name},
                        {"key", "Drivers\\BuiltIn\\Builtin" + std::to_string(n++)},
                        {"prefix", name.substr(0, 3)}});
    }
    return list;
}

// ioBase is passed as JSON because it takes two shapes: a plain number for a one-port card, or an
// array of hex strings such as {"3F8", "2F8"} with one entry per port.
json card(const std::string& name, std::uint32_t subSystem, json ioBase,
          std::uint32_t sysIntr = 16) {
    return {{"name", name},
            {"values",
             {{"SubSystemID", subSystem},
              {"SubVendorID", 0xA000u},
              {"SysIntr", sysIntr},
              {"irq", 9u},
              {"IoBase", ioBase}}}};
}

TEST_F(CardBringUpTest, DefaultBoardRegistersEveryPortOfItsThreeCards) {
    boot(zan::sim::defaultBoardJson());
    ASSERT_EQ(boot_.cards.size(), 3u);
    for (const auto& c : boot_.cards) EXPECT_NE(c.handle, 0u) << c.name;

    // The PCI serial card takes key 1 and the first free COM number after COM1:.
    EXPECT_EQ(friendlyName(serialKey(1)), "Pci to HSU1Serial PORT 1(COM2)");
    auto com2 = byName("COM2:");
    ASSERT_TRUE(com2);
    EXPECT_EQ(com2->key, serialKey(1));
    // ClientInfo in the port's active key holds the address of the parent card's context, which
    // ties the port to its card.
    EXPECT_EQ(registry().getDword(com2->activeKey, "ClientInfo"),
              reinterpret_cast<std::uintptr_t>(cardOf(0)));
    EXPECT_EQ(registry().getDword(serialKey(1), "IoBase"), 53248u);

    // The ISA bridge card continues with keys 2..5 and COM3..COM6, its ports in loop order.
    const CardContext* isa = cardOf(1);
    ASSERT_NE(isa, nullptr);
    // Listed in port order, so bases[j] belongs to port j. For j = 0 the loop expects key 2, COM3
    // and 0x3F8; for j = 3 it expects key 5, COM6 and 0x2E8.
    const std::uint32_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        std::string key = serialKey(j + 2);
        std::string com = "COM" + std::to_string(j + 3);
        EXPECT_EQ(friendlyName(key),
                  "Pci to HSU0Serial PORT " + std::to_string(j + 2) + "(" + com + ")");
        EXPECT_EQ(registry().getDword(key, "DeviceArrayIndex"), std::uint32_t(j + 3));
        EXPECT_EQ(registry().getDword(key, "IoBase"), bases[j]);
        EXPECT_EQ(registry().getDword(key, "SysIntr"), 17u);
        auto port = byName(com + ":");
        ASSERT_TRUE(port);
        EXPECT_EQ(port->key, key);
        EXPECT_EQ(registry().getDword(port->activeKey, "ClientInfo"),
                  reinterpret_cast<std::uintptr_t>(isa));
        ASSERT_NE(isa->SerialPorts[j], nullptr);
        // PortIndex counts from 0 within the card, unlike the key number, which runs on across
        // cards.
        EXPECT_EQ(isa->SerialPorts[j]->PortIndex, j);
        EXPECT_EQ(isa->SerialPorts[j]->UartBase, bases[j]);
        EXPECT_NE(isa->SerialDevices[j], nullptr);
    }
    EXPECT_EQ(isa->AttachedSerialCount, 4u);

    // The parallel card takes the next key number.
    EXPECT_EQ(friendlyName(parallelKey(6)), "Pci to HSU1Parallel PORT 6(LPT0)");
    auto lpt = byKey(parallelKey(6));
    ASSERT_TRUE(lpt);
    EXPECT_EQ(lpt->prefix, "LPT");
    EXPECT_EQ(registry().getDword(parallelKey(6), "IoBase"), 0x378u);

    // The card devices exist but cannot be opened.
    for (const char* name : {"ZAN1:", "ZAN2:", "ZAN3:"}) {
        EXPECT_TRUE(byName(name)) << name;
        EXPECT_EQ(openOnDevice(name), 0u) << name;
    }
}

// With all ten single-digit COM numbers in use, the ports still come up, but under the ZAN prefix.
// The friendly names count ZAN0 to ZAN2 while DeviceArrayIndex stays 0 for each, so the devices
// are looked up by key and opened by the name they were actually given.
TEST_F(CardBringUpTest, AllComNumbersTakenGivesZanPortsThatCannotBeOpened) {
    json board = {{"active", activeComDevices({"COM0:", "COM1:", "COM2:", "COM3:", "COM4:", "COM5:",
                                               "COM6:", "COM7:", "COM8:", "COM9:"})},
                  {"cards", json::array({card("bridge", 0x3013, {"3F8", "2F8", "3E8"})})}};
    boot(board);
    ASSERT_EQ(boot_.cards.size(), 1u);
    ASSERT_NE(boot_.cards[0].handle, 0u);
    const CardContext* bridge = cardOf(0);
    ASSERT_NE(bridge, nullptr);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        std::string key = serialKey(j + 1);
        EXPECT_EQ(friendlyName(key), "Pci to HSU0Serial PORT " + std::to_string(j + 1) + "(ZAN" +
                                         std::to_string(j) + ")");
        EXPECT_EQ(registry().getText(key, "Prefix"), "ZAN");
        EXPECT_EQ(registry().getDword(key, "DeviceArrayIndex"), 0u);
        auto port = byKey(key);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->prefix, "ZAN");
        EXPECT_NE(port->context, 0u);
        // Such a port has a context of its own, not the card's.
        EXPECT_NE(port->context, reinterpret_cast<std::uintptr_t>(bridge));
        EXPECT_EQ(openOnDevice(port->name), 0u) << port->name;
        // The card's SerialPorts slots stay null for these ports, yet AttachedSerialCount below
        // still counts them. Code walking the slots must therefore not take the count as proof of
        // a non-null entry.
        EXPECT_EQ(bridge->SerialPorts[j], nullptr);
    }
    EXPECT_EQ(bridge->AttachedSerialCount, 3u);
    // The search does not go on to two-digit numbers.
    EXPECT_FALSE(byName("COM10:"));
}

struct ComChoiceCase {
    // Also becomes the test name suffix, so it must be unique and hold only characters GoogleTest
    // accepts in names.
    const char* what;
    std::vector<std::string> active;
    std::string expectedName;  // of the card's one port
    std::uint32_t deviceArrayIndex;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the case in failure
// output.
void PrintTo(const ComChoiceCase& c, std::ostream* os) {
    *os << c.what << ", active";
    for (const std::string& name : c.active) *os << " " << name;
    *os << ", expects " << c.expectedName << " at device array index " << c.deviceArrayIndex;
}

// One boot per case: the library's numbering tables live as long as the process.
class ComChoiceTest : public CardBringUpTest,
                      public ::testing::WithParamInterface<ComChoiceCase> {};

TEST_P(ComChoiceTest, PortTakesTheComNumberItsNameShows) {
    const ComChoiceCase& c = GetParam();
    json board = {{"active", activeComDevices(c.active)},
                  {"cards", json::array({card("serial", 0x1000, 0xD000u)})}};
    boot(board);
    ASSERT_NE(boot_.cards.at(0).handle, 0u);
    EXPECT_EQ(friendlyName(serialKey(1)), "Pci to HSU1Serial PORT 1(" + c.expectedName + ")");
    EXPECT_EQ(registry().getDword(serialKey(1), "DeviceArrayIndex"), c.deviceArrayIndex);
    auto port = byName(c.expectedName + ":");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->key, serialKey(1));
}

// The cases pin down the search order: 1 to 9 first, and 0 only when those are taken. "COM10:",
// "LPT1:" and "COMX:" occupy no number, so COM1 stays free. Matching ignores case: "com1:" blocks
// 1, and with "COM3:" also active the port gets COM2.
INSTANTIATE_TEST_SUITE_P(
    ActiveDevices, ComChoiceTest,
    ::testing::Values(ComChoiceCase{"NothingActive", {}, "COM1", 1},
                      ComChoiceCase{"OneToNineTaken",
                                    {"COM1:", "COM2:", "COM3:", "COM4:", "COM5:", "COM6:", "COM7:",
                                     "COM8:", "COM9:"},
                                    "COM0",
                                    0},
                      ComChoiceCase{
                          "NamesThatAreNotComDevices", {"COM10:", "LPT1:", "COMX:"}, "COM1", 1},
                      ComChoiceCase{"LowerCase", {"com1:", "COM3:"}, "COM2", 2}),
    [](const ::testing::TestParamInfo<ComChoiceCase>& info) { return info.param.what; });

// COM0 to COM2 are in use, listed out of order, so the four ports get COM3 to COM6 while their
// keys still start at 1. Key numbers do not follow COM numbers.
TEST_F(CardBringUpTest, FourPortCardSkipsTheComNumbersInUse) {
    json board = {{"active", activeComDevices({"COM1:", "COM2:", "COM0:"})},
                  {"cards", json::array({card("bridge", 0x3004, {"3F8", "2F8", "3E8", "2E8"})})}};
    boot(board);
    ASSERT_NE(boot_.cards.at(0).handle, 0u);
    for (int j = 0; j < 4; ++j) {
        std::string com = "COM" + std::to_string(j + 3);
        EXPECT_EQ(friendlyName(serialKey(j + 1)),
                  "Pci to HSU0Serial PORT " + std::to_string(j + 1) + "(" + com + ")");
        auto port = byName(com + ":");
        ASSERT_TRUE(port) << com;
        EXPECT_EQ(port->key, serialKey(j + 1));
    }
}

// Both numberings carry over from one card to the next: the first card owns keys and COM numbers 1
// and 2, the second 3 and 4.
TEST_F(CardBringUpTest, SecondCardContinuesKeyNumbersAndComNumbers) {
    json board = {{"cards", json::array({card("first", 0x3012, {"3F8", "2F8"}, 16),
                                         card("second", 0x3012, {"3E8", "2E8"}, 17)})}};
    boot(board);
    ASSERT_EQ(boot_.cards.size(), 2u);
    for (int n = 1; n <= 4; ++n) {
        std::string com = "COM" + std::to_string(n);
        EXPECT_EQ(friendlyName(serialKey(n)),
                  "Pci to HSU0Serial PORT " + std::to_string(n) + "(" + com + ")");
        auto port = byName(com + ":");
        ASSERT_TRUE(port) << com;
        EXPECT_EQ(port->key, serialKey(n));
        EXPECT_EQ(registry().getDword(port->activeKey, "ClientInfo"),
                  reinterpret_cast<std::uintptr_t>(cardOf(n <= 2 ? 0 : 1)));
    }
    // Key 3 is the second card's first port, so it must show that card's SysIntr and first base,
    // not values left from the first card.
    EXPECT_EQ(registry().getDword(serialKey(3), "SysIntr"), 17u);
    EXPECT_EQ(registry().getDword(serialKey(3), "IoBase"), 0x3E8u);
    // Four ports use up exactly four keys.
    EXPECT_FALSE(registry().keyExists(serialKey(5)));
}

}  // namespace
