// ZAN_Init called directly on a simulated thread: failures, modes that register nothing, the
// card's record, port keys, the process-wide numbering tables and their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/child_ports.h"
#include "sim/debug_log.h"
#include "sim/device_manager.h"
#include "sim/io_bus.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "sim/wide.h"
#include "tests/support/card_setup.h"
#include "tests/support/device_fixture.h"

namespace {

using zan::sim::kMillisecond;
using zan::sim::Nanos;
using zan::sim::toWide;
using zan::sim::wptr;
using zan::test::CardIdentity;

// Five seconds of simulated time, the pause after an interrupt hookup. The cases compare it with
// the measured time to tell whether the hookup ran.
const Nanos kHookPause = 5000 * kMillisecond;

// Key numbers start at 1 while ChildSlots starts at 0, so key n belongs to slot n - 1.
std::string serialKey(int n) {
    return "Drivers\\BuiltIn\\ZanPciToSerial" + std::to_string(n);
}
// Serial and parallel keys draw from the same slots: a parallel port registered after Serial1
// becomes Parallel2, not Parallel1.
std::string parallelKey(int n) {
    return "Drivers\\BuiltIn\\ZanPciToParallel" + std::to_string(n);
}

// Every case gets a device from the base fixture and describes a card by its registry keys. It
// then runs ZAN_Init on a simulated thread through init() and reads the outcome from the returned
// record, the registry, the debug log and the simulated clock.
class CardInitTest : public zan::test::DeviceTest {
  protected:
    // Platform calls cost nothing, so the only time that passes is the pauses themselves.
    zan::sim::DeviceOptions options() override {
        zan::sim::DeviceOptions o;
        // With both costs at zero the time a run took can be compared for equality. Any cost here
        // would add to the pause and break those checks.
        o.timing.callCost = 0;
        o.timing.busCycle = 0;
        return o;
    }
    void SetUp() override {
        // The override replaces the base version, so that one has to be called explicitly.
        DeviceTest::SetUp();
        // The tables live as long as the process; each case starts from a fresh one.
        for (auto& slot : ChildSlots) slot = 0;
        // Without this, the ZAN numbers in the expected names would depend on which cases ran
        // before in the same process.
        for (auto& mark : ZanIndexTable) mark = 0;
    }

    zan::sim::Registry& registry() { return device().registry(); }

    // A card's device key and an active key for it; gives the active key.
    std::string card(const CardIdentity& id, const std::string& name = "Card1") {
        // The same path as cardKey() builds. Both must change together, or values added through
        // cardKey() would miss the card.
        std::string key = "Drivers\\BuiltIn\\PCI\\Instance\\" + name;
        zan::test::writeCardKey(registry(), key, id);
        std::string active = "Drivers\\Active\\" + name;
        zan::test::writeActiveKey(registry(), active, key);
        return active;
    }
    std::string cardKey(const std::string& name = "Card1") {
        return "Drivers\\BuiltIn\\PCI\\Instance\\" + name;
    }

    // The result of ZAN_Init is the address of the card's record, or 0 on failure. card() casts it
    // back without a check, so a case must first assert that the result is not 0.
    struct Init {
        DWORD result = 0;
        Nanos took = 0;
        const CardContext& card() const { return *reinterpret_cast<const CardContext*>(result); }
    };
    Init init(const std::string& activeKey) {
        Init run;
        std::u16string path = toWide(activeKey);
        // Taken from the simulated clock, so the speed of the host has no influence on the
        // measured time.
        Nanos start = kernel().now();
        runThread([&] { run.result = ZAN_Init(wptr(path), nullptr); });
        run.took = kernel().now() - start;
        return run;
    }

    std::vector<std::string> portKeys() {
        std::vector<std::string> keys;
        for (const auto& k : registry().subkeys("Drivers\\BuiltIn")) {
            // The same parent key also holds the PCI branch with the cards themselves, so only
            // names with the port prefix are kept.
            if (k.rfind("ZanPciTo", 0) == 0) keys.push_back(k);
        }
        return keys;
    }
    std::string friendlyName(const std::string& key) {
        // The substitute text makes a missing value fail a comparison with a readable message.
        return registry().getText(key, "FriendlyName").value_or("<missing>");
    }
};

TEST_F(CardInitTest, FailsWhenTheRecordCannotBeAllocated) {
    std::string active = card({0x1000, 0xA000});
    registry().setDword(cardKey(), "IoBase", 0xD000);
    // Set after the keys are written and right before the call, so that the failure falls into
    // ZAN_Init.
    device().memory().failNth(1);
    Init run = init(active);
    EXPECT_EQ(run.result, 0u);
    EXPECT_TRUE(portKeys().empty());
    EXPECT_EQ(device().memory().outstanding(), 0u);
}

TEST_F(CardInitTest, FailsWithoutADeviceKeyAndFreesTheRecord) {
    // The three active keys fail at different steps: this one names a device key that does not
    // exist, the next exists but names none, and the third does not exist at all.
    zan::test::writeActiveKey(registry(), "Drivers\\Active\\Card1", "Drivers\\BuiltIn\\Gone");
    registry().createKey("Drivers\\Active\\NoKey");
    for (const char* active :
         {"Drivers\\Active\\Card1", "Drivers\\Active\\NoKey", "Drivers\\Active\\Missing"}) {
        SCOPED_TRACE(active);
        Init run = init(active);
        EXPECT_EQ(run.result, 0u);
        // A failed start must give back what it took at whichever step it stopped, both the record
        // and the registry handles opened so far.
        EXPECT_EQ(device().memory().outstanding(), 0u);
        EXPECT_EQ(registry().openHandles(), 0u);
    }
    EXPECT_TRUE(portKeys().empty());
}

struct NoPortCase {
    DWORD subSystem;
    DWORD subVendor;
    // Says whether the pause is expected. It follows the subsystem number alone: 0x3014 with
    // vendor 0xA001 registers no port and yet takes the pause, while 0x2FFF and 0x6003 do not.
    bool isaHook;
};

TEST_F(CardInitTest, IdentitiesWithoutPortsStillGiveTheRecord) {
    const std::vector<NoPortCase> cases = {
        {0x1000, 0xA001, false}, {0x2000, 0x0000, false}, {0x2FFF, 0xA000, false},
        {0x3000, 0xA000, true},  {0x3002, 0xA000, true},  {0x3003, 0xA000, true},
        {0x4000, 0x0000, true},  {0x3014, 0xA001, true},  {0x6003, 0xA000, false},
        {0x6005, 0xA000, false}, {0x6007, 0xA000, false}, {0x6008, 0xA000, false},
        {0x0000, 0x0000, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "0x" << c.subSystem << "/0x" << c.subVendor);
        // All the cases share one device and registry, so each needs a card name of its own to
        // keep values of the one before out of its key.
        std::string name = "Card" + std::to_string(++n);
        std::string active = card({c.subSystem, c.subVendor}, name);
        registry().setTextList(cardKey(name), "IoBase", {"3F8", "2F8"});
        Init run = init(active);
        ASSERT_NE(run.result, 0u);
        EXPECT_EQ(run.card().SubSystemID, c.subSystem);
        EXPECT_TRUE(portKeys().empty());
        for (DWORD j = 0; j < CARD_MAX_SERIAL; ++j) EXPECT_EQ(run.card().SerialDevices[j], nullptr);
        // Nothing is registered, so nothing is said about a cap on what is registered.
        EXPECT_EQ(device().debug().count("only the first 4 are registered"), 0u);
        // The ISA hookup is followed by its pause; without a hookup the call is quick.
        EXPECT_EQ(run.took, c.isaHook ? kHookPause : 0);
    }
}

TEST_F(CardInitTest, PciSerialCardRecordAndPortKey) {
    // With COM1 in use the port must become COM2, which shows that the number is chosen and not
    // fixed.
    zan::test::holdComNumbers(device(), {1});
    std::string active = card({0x1000, 0xA000, 0x21, 0x10B});
    registry().setDword(cardKey(), "IoBase", 0xD000);
    // Has to be on before the call, as the accesses checked at the end happen during it.
    device().bus().setLogging(true);
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    const CardContext& c = run.card();
    EXPECT_EQ(c.CardIoBase, 0xD000u);
    EXPECT_EQ(c.PciPortBase[0], 0xD000u);
    EXPECT_EQ(c.SerialCount, 1u);
    EXPECT_EQ(c.ParallelCount, 0u);
    EXPECT_EQ(c.SysIntr, 0x21u);
    EXPECT_EQ(c.Irq, 0x10Bu);
    // The log shows the base in decimal: 0xD000 is 53248.
    EXPECT_EQ(device().debug().count("IOBase 53248\n"), 1u);
    EXPECT_FALSE(device().debug().contains("TempSer="));
    EXPECT_FALSE(device().debug().contains("IoBase0:"));

    EXPECT_EQ(portKeys(), (std::vector<std::string>{"ZanPciToSerial1"}));
    auto values = registry().values(serialKey(1));
    std::vector<std::string> names;
    for (const auto& v : values) names.push_back(v.name);
    // Compares the order as well as the names, so adding, dropping or moving a written value in
    // the driver needs a change here.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Tsp", "Dll", "FriendlyName", "SysIntr", "IoBase", "IoLen",
                                        "DeviceArrayIndex", "Prefix", "Order", "DeviceType"}));
    EXPECT_EQ(registry().getText(serialKey(1), "Tsp"), "Unimodem.dll");
    EXPECT_EQ(registry().getText(serialKey(1), "Dll"), "QLX4470Ce50.dll");
    EXPECT_EQ(friendlyName(serialKey(1)), "Pci to HSU1Serial PORT 1(COM2)");
    EXPECT_EQ(registry().getDword(serialKey(1), "SysIntr"), 0x21u);
    EXPECT_EQ(registry().getDword(serialKey(1), "IoBase"), 0xD000u);
    EXPECT_EQ(registry().getDword(serialKey(1), "IoLen"), 8u);
    // The index equals the COM number that was picked, the 2 in the friendly name.
    EXPECT_EQ(registry().getDword(serialKey(1), "DeviceArrayIndex"), 2u);
    EXPECT_EQ(registry().getText(serialKey(1), "Prefix"), "COM");
    EXPECT_EQ(registry().getDword(serialKey(1), "Order"), 0u);
    EXPECT_EQ(registry().getDword(serialKey(1), "DeviceType"), 0u);

    // The UART's seven registers are read once, in order, before the hookup.
    std::vector<std::uint32_t> reads;
    for (const auto& a : device().bus().log()) {
        // Keeps only reads within the eight ports of this UART. Writes and accesses to other
        // devices would break up the sequence searched for below.
        if (!a.write && a.address >= 0xD000 && a.address < 0xD008) reads.push_back(a.address);
    }
    const std::vector<std::uint32_t> block = {0xD000, 0xD001, 0xD002, 0xD003,
                                              0xD004, 0xD005, 0xD006};
    // Looks for the seven addresses as one unbroken run among the reads, so further reads before
    // or after it do no harm.
    EXPECT_NE(std::search(reads.begin(), reads.end(), block.begin(), block.end()), reads.end());
    EXPECT_EQ(run.took, kHookPause);
}

TEST_F(CardInitTest, PciSerialWithoutIoBaseWritesZeroBase) {
    std::string active = card({0x1000, 0xA000});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    EXPECT_EQ(run.card().CardIoBase, 0u);
    // The log search is case-sensitive, and "IOBase " is the spelling of the PCI line. A missing
    // value leaves the base at 0 and writes no such line, but the port key is still created.
    EXPECT_FALSE(device().debug().contains("IOBase "));
    EXPECT_EQ(registry().getDword(serialKey(1), "IoBase"), 0u);
}

TEST_F(CardInitTest, AllComNumbersTakenRegistersPortsUnderTheZanPrefix) {
    // With all ten COM numbers in use no port can be named COMn, so each takes the next free ZAN
    // index instead.
    zan::test::holdComNumbers(device(), zan::test::allComNumbers());
    std::string active = card({0x3014, 0xA000, 0x30});
    registry().setTextList(cardKey(), "IoBase", {"0x3F8", "0x2F8", "0x3E8", "0x2E8"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    const CardContext& c = run.card();
    EXPECT_EQ(device().debug().count("TempSer=4,TempPar=1,subsystemID=3014"), 1u);
    EXPECT_EQ(c.SerialCount, 4u);
    EXPECT_EQ(c.ParallelCount, 1u);
    EXPECT_EQ(portKeys(), (std::vector<std::string>{"ZanPciToSerial1", "ZanPciToSerial2",
                                                    "ZanPciToSerial3", "ZanPciToSerial4"}));
    // These are the four texts of the list above in the same order. The log prints them in
    // decimal, so 0x3F8 appears as "IoBase0:1016".
    const DWORD bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        std::string key = serialKey(j + 1);
        // The port number comes from the key and starts at 1, while the ZAN index starts at 0: the
        // first port is "PORT 1(ZAN0)" and the last "PORT 4(ZAN3)".
        EXPECT_EQ(friendlyName(key), "Pci to HSU0Serial PORT " + std::to_string(j + 1) + "(ZAN" +
                                         std::to_string(j) + ")");
        EXPECT_EQ(registry().getText(key, "Prefix"), "ZAN");
        EXPECT_EQ(registry().getDword(key, "DeviceArrayIndex"), 0u);
        EXPECT_EQ(registry().getDword(key, "IoBase"), bases[j]);
        EXPECT_EQ(registry().getDword(key, "SysIntr"), 0x30u);
        EXPECT_EQ(
            device().debug().count("IoBase" + std::to_string(j) + ":" + std::to_string(bases[j])),
            1u);
        // Activation gave a device handle, but no serial port attached itself to the card, so the
        // entry beside it stays null.
        EXPECT_NE(c.SerialDevices[j], nullptr);
        EXPECT_EQ(c.SerialPorts[j], nullptr);
    }
    // Nothing bound, yet every loop place kept its position.
    EXPECT_EQ(c.AttachedSerialCount, 4u);
    EXPECT_EQ(device().debug().count("Now assigning it to IO base pointers ISA\n"), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(c.IsaPortBase[k], bases[k]);

    // Each port's nested ZAN_Init found no card mode and gave a record of its own.
    int nested = 0;
    for (const auto& d : device().devices().active()) {
        // Skips the devices that merely hold the COM numbers and leaves the four ports registered
        // by the card.
        if (d.prefix != "ZAN") continue;
        ++nested;
        ASSERT_NE(d.context, 0u);
        // Were this the parent's record, the nested call would have handed out the same memory
        // twice.
        EXPECT_NE(d.context, run.result);
        const CardContext& port = *reinterpret_cast<const CardContext*>(d.context);
        EXPECT_EQ(port.SubSystemID, 0u);
        EXPECT_EQ(port.SerialCount, 0u);
        EXPECT_EQ(port.SysIntr, 0x30u);
        // ClientInfo carries the address of the parent's record, the link from a port back to its
        // card.
        EXPECT_EQ(registry().getDword(d.activeKey, "ClientInfo"), run.result);
    }
    EXPECT_EQ(nested, 4);
    EXPECT_EQ(run.took, kHookPause) << "the ISA hookup still runs";
}

TEST_F(CardInitTest, MoreThanFourSerialPortsAreCutToTheTables) {
    zan::test::holdComNumbers(device(), zan::test::allComNumbers());
    std::string active = card({0x300F, 0xA000});
    // Six bases are offered and fifteen ports asked for, yet only the first four bases are used:
    // the fourth key gets 0x400, and 500 and 600 are left over.
    registry().setTextList(cardKey(), "IoBase", {"100", "200", "300", "400", "500", "600"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    EXPECT_EQ(device().debug().count("TempSer=F,TempPar=0,subsystemID=300F"), 1u);
    EXPECT_EQ(device().debug().count("Card asks for 15 serial ports; only the first 4 are "
                                     "registered\n"),
              1u);
    EXPECT_EQ(run.card().SerialCount, 4u);
    EXPECT_EQ(portKeys().size(), 4u);
    EXPECT_EQ(registry().getDword(serialKey(4), "IoBase"), 0x400u);
    EXPECT_EQ(device().debug().count("IoBase3:"), 1u);
}

TEST_F(CardInitTest, NoFreeKeyNumberRefusesTheSerialPortButKeepsTheCard) {
    // Fills every slot, so that the very first port finds no key number.
    for (auto& slot : ChildSlots) slot = 1;
    std::string active = card({0x3012, 0xA000});
    registry().setTextList(cardKey(), "IoBase", {"3F8", "2F8"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    EXPECT_TRUE(portKeys().empty());
    EXPECT_EQ(device().debug().count("No free port key number for serial port 0; no further "
                                     "serial port is registered\n"),
              1u);
    EXPECT_EQ(device().debug().count("IoBase1:"), 0u) << "the second port was not tried";
    // Running out of key numbers ends only the registration of ports. The interrupt is still
    // hooked up, as the pause shows.
    EXPECT_EQ(run.took, kHookPause);
}

TEST_F(CardInitTest, NoFreeZanIndexRefusesThePortAndGivesItsKeyNumberBack) {
    zan::test::holdComNumbers(device(), zan::test::allComNumbers());
    // Leaves just the last index free. The first port takes it and becomes ZAN51, and the second
    // finds none.
    for (DWORD i = 0; i + 1 < ZAN_INDEX_COUNT; ++i) ZanIndexTable[i] = 1;
    std::string active = card({0x3012, 0xA000});
    registry().setTextList(cardKey(), "IoBase", {"3F8", "2F8"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    EXPECT_EQ(portKeys(), (std::vector<std::string>{"ZanPciToSerial1"}));
    EXPECT_EQ(friendlyName(serialKey(1)), "Pci to HSU0Serial PORT 1(ZAN51)");
    EXPECT_EQ(device().debug().count("No free ZAN index for serial port 1; no further serial "
                                     "port is registered\n"),
              1u);
    EXPECT_EQ(ChildSlots[0], 1u);
    // The second port had already taken this slot before the index ran out. If it were not
    // released, each refusal would use up a key number for the life of the process.
    EXPECT_EQ(ChildSlots[1], 0u);
    EXPECT_NE(run.card().SerialDevices[0], nullptr);
    EXPECT_EQ(run.card().SerialDevices[1], nullptr);
    EXPECT_EQ(run.took, kHookPause);
}

TEST_F(CardInitTest, SerialPortThatCannotBeActivatedEndsTheLoopButNotTheCard) {
    zan::test::holdComNumbers(device(), zan::test::allComNumbers());
    // A key left from before asks for a device name that is in use: activation fails.
    registry().setDword(serialKey(1), "Index", 1);
    // The device occupies the name ZAN1: under a different key, so it is the name that clashes and
    // not the key.
    device().devices().addExisting("ZAN1:", "Drivers\\BuiltIn\\SomethingElse", "ZAN");
    std::string active = card({0x3012, 0xA000});
    registry().setTextList(cardKey(), "IoBase", {"3F8", "2F8"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    EXPECT_EQ(run.card().SerialDevices[0], nullptr);
    // The loop stops at the first port that fails, so the key for the second is never created.
    EXPECT_FALSE(registry().keyExists(serialKey(2)));
    EXPECT_EQ(registry().getDword(serialKey(1), "Index"), 1u) << "other values survive";
    EXPECT_EQ(run.took, kHookPause);
}

TEST_F(CardInitTest, FailingKeyWriteEndsInitAndLeavesEarlierPortsActive) {
    zan::test::holdComNumbers(device(), zan::test::allComNumbers());
    std::string active = card({0x3012, 0xA000});
    registry().setTextList(cardKey(), "IoBase", {"3F8", "2F8"});
    // Starts at 1 so that the 0 checked below must have been stored by the thread.
    DWORD result = 1;
    std::u16string path = toWide(active);
    // Spawned directly, because init() would run the thread to its end and leave no chance to step
    // in between creating the key and writing its values.
    zan::sim::ThreadId id = kernel().spawn("dm", [&] { result = ZAN_Init(wptr(path), nullptr); });
    // The second port's key has just been created; take it away before its values are written.
    auto r = kernel().runUntil([&] { return registry().keyExists(serialKey(2)); },
                               60 * zan::sim::kSecond);
    ASSERT_EQ(r.end, zan::sim::RunEnd::Finished) << r.report;
    // Confirms that the thread is still inside ZAN_Init. Had it finished, deleting the key would
    // test nothing.
    ASSERT_FALSE(kernel().finished(id));
    ASSERT_TRUE(registry().deleteKey(serialKey(2)));
    r = kernel().runUntilFinished(id, 60 * zan::sim::kSecond);
    ASSERT_EQ(r.end, zan::sim::RunEnd::Finished);
    EXPECT_EQ(result, 0u);
    // Calls cost no time in this fixture, so the clock would have moved only by the pause after a
    // hookup.
    EXPECT_EQ(r.at, 0u) << "no interrupt hookup after a failed registration";
    auto activeDevices = device().devices().active();
    bool firstActive = false;
    // The comparison and the && are evaluated before the |=, so one matching device with a context
    // is enough.
    for (const auto& d : activeDevices) firstActive |= d.key == serialKey(1) && d.context != 0;
    EXPECT_TRUE(firstActive);
    EXPECT_EQ(registry().openHandles(), 0u);
}

TEST_F(CardInitTest, ParallelCardRecordAndPortKey) {
    std::string active = card({0x2000, 0xA000});
    // Two bases are given, but the record and the port key use only the first, 0x378.
    registry().setTextList(cardKey(), "IoBase", {"378", "778"});
    Init run = init(active);
    ASSERT_NE(run.result, 0u);
    const CardContext& c = run.card();
    EXPECT_EQ(c.ParallelBase, 0x378u);
    EXPECT_EQ(c.ParallelCount, 1u);
    EXPECT_EQ(c.SerialCount, 0u);
    EXPECT_NE(c.ParallelDevices[0], nullptr);

    std::string key = parallelKey(1);
    std::vector<std::string> names;
    for (const auto& v : registry().values(key)) names.push_back(v.name);
    // Unlike a serial port, a parallel one gets no Tsp or DeviceType value, and its index is
    // stored under another name.
    EXPECT_EQ(names, (std::vector<std::string>{"Dll", "FriendlyName", "SysIntr", "IoBase", "IoLen",
                                               "DeviceParArrayIndex", "Prefix", "Order"}));
    EXPECT_EQ(registry().getText(key, "Dll"), "QLX4470Ce50.dll");
    EXPECT_EQ(friendlyName(key), "Pci to HSU1Parallel PORT 1(LPT0)");
    EXPECT_EQ(registry().getDword(key, "SysIntr"), 0u);
    EXPECT_EQ(registry().getDword(key, "IoBase"), 0x378u);
    EXPECT_EQ(registry().getDword(key, "IoLen"), 8u);
    EXPECT_EQ(registry().getDword(key, "DeviceParArrayIndex"), 0u);
    EXPECT_EQ(registry().getText(key, "Prefix"), "LPT");
    EXPECT_EQ(registry().getDword(key, "Order"), 0u);
    EXPECT_EQ(run.took, 0u) << "a parallel card hooks no interrupt";
}

TEST_F(CardInitTest, ParallelPortsReuseKeyElevenOnceTheFirstTenAreTaken) {
    // Slots 0 to 9 stand for keys 1 to 10, so the next free number is 11.
    for (int s = 0; s < 10; ++s) ChildSlots[s] = 1;
    for (const char* name : {"Card1", "Card2"}) {
        SCOPED_TRACE(name);
        std::string active = card({0x2000, 0xA000}, name);
        registry().setTextList(cardKey(name), "IoBase", {"278"});
        Init run = init(active);
        ASSERT_NE(run.result, 0u);
        EXPECT_EQ(friendlyName(parallelKey(11)), "Pci to HSU1Parallel PORT 11(LPT0)");
    }
    EXPECT_EQ(portKeys(), (std::vector<std::string>{"ZanPciToParallel11"}));
    EXPECT_EQ(ChildSlots[10], 1u);
    // Key 11 is given out again without moving on: the second card got the same name and key, and
    // the slot after it was never touched.
    EXPECT_EQ(ChildSlots[11], 0u);
}

TEST_F(CardInitTest, ParallelPortThatCannotBeActivatedFailsTheCard) {
    registry().setDword(parallelKey(1), "Index", 1);
    device().devices().addExisting("LPT1:", "Drivers\\BuiltIn\\SomethingElse", "LPT");
    std::string active = card({0x2000, 0xA000});
    registry().setTextList(cardKey(), "IoBase", {"378"});
    Init run = init(active);
    // Here one failed port makes the whole call fail. A serial port that cannot be activated
    // leaves the card running instead.
    EXPECT_EQ(run.result, 0u);
    // The key was filled in before activation was tried, and the failure does not remove it.
    EXPECT_EQ(friendlyName(parallelKey(1)), "Pci to HSU1Parallel PORT 1(LPT0)");
}

TEST_F(CardInitTest, SecondCardContinuesTheKeyNumbers) {
    zan::test::holdComNumbers(device(), {1});
    std::string first = card({0x1000, 0xA000}, "Card1");
    registry().setDword(cardKey("Card1"), "IoBase", 0xD000);
    std::string second = card({0x2000, 0xA000}, "Card2");
    registry().setTextList(cardKey("Card2"), "IoBase", {"378"});
    // The order of the two calls decides the numbers: the card started first takes key 1, the
    // other key 2.
    ASSERT_NE(init(first).result, 0u);
    ASSERT_NE(init(second).result, 0u);
    EXPECT_EQ(friendlyName(serialKey(1)), "Pci to HSU1Serial PORT 1(COM2)");
    EXPECT_EQ(friendlyName(parallelKey(2)), "Pci to HSU1Parallel PORT 2(LPT0)");
    EXPECT_EQ(portKeys(), (std::vector<std::string>{"ZanPciToSerial1", "ZanPciToParallel2"}));
}

}  // namespace
