// The LPT device without transfers: the printer-port list kept by init and deinit, the
// configuration read at open, and the entry points that do nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/parallel_fixture.h"

namespace {

using zan::test::ParallelTest;
namespace sim = zan::sim;

// Both helpers below pass the same active key path to the driver, so a test sets up the list with
// preset() and then looks only at the return code and at what listedPorts() shows.
class PrinterPortList : public ParallelTest {
  protected:
    // Values are written in the order given, and that order shows again in what listedPorts()
    // returns.
    void preset(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, text] : values) registry().setText(kPortsKey, name, text);
    }
    int registerPort() {
        // Starts at -1, which is neither of the codes 0 and 1 the tests expect, so a call that did
        // not run cannot pass for a result.
        int result = -1;
        std::u16string path = activePath();
        runThread([&] { result = Register_Printer_Port(sim::wptr(path)); });
        return result;
    }
    int unregisterPort() {
        int result = -1;
        std::u16string path = activePath();
        runThread([&] { result = Unregister_Printer_Port(sim::wptr(path)); });
        return result;
    }
};

struct ListCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;
    int registered;
    // Each entry is "name=text" in the order the values were created, not sorted by name: in the
    // gap case Port2 comes after Port3.
    std::vector<std::string> after;
};

// The search goes up from Port1 and ends at the first value that is missing or equals the port's
// own name. In the gap case it meets the missing Port2 before it reaches Port3, so LPT1: ends up
// listed twice. The comparison covers the whole text, so "LPT1:extra" does not count as a match.
TEST_F(PrinterPortList, RegistrationTakesTheFirstFreeValueOrFindsItsOwn) {
    const std::vector<ListCase> cases = {
        {"empty list", {}, 1, {"Port1=LPT1:"}},
        {"three others, fourth missing",
         {{"Port1", "LPT5:"}, {"Port2", "LPT6:"}, {"Port3", "LPT7:"}},
         1,
         {"Port1=LPT5:", "Port2=LPT6:", "Port3=LPT7:", "Port4=LPT1:"}},
        {"already listed as Port2",
         {{"Port1", "LPT5:"}, {"Port2", "LPT1:"}},
         1,
         {"Port1=LPT5:", "Port2=LPT1:"}},
        {"a gap is filled before later values",
         {{"Port1", "LPT5:"}, {"Port3", "LPT1:"}},
         1,
         {"Port1=LPT5:", "Port3=LPT1:", "Port2=LPT1:"}},
        {"a longer name is another device",
         {{"Port1", "LPT1:extra"}},
         1,
         {"Port1=LPT1:extra", "Port2=LPT1:"}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must start from an empty key, or values left by the case before would shift
        // the first free number.
        registry().deleteKey(kPortsKey);
        preset(c.before);
        EXPECT_EQ(registerPort(), c.registered);
        EXPECT_EQ(listedPorts(), c.after);
    }
}

// The names run from PRN1: to PRN9:, so no entry matches and no number up to 9 is free.
// Registration then returns 0 and adds no Port10, while init() ignores that result and still hands
// out a context.
TEST_F(PrinterPortList, AllNineTakenFailsSilentlyAndInitStillGivesThePort) {
    std::vector<std::pair<std::string, std::string>> others;
    for (int n = 1; n <= 9; ++n)
        others.push_back({"Port" + std::to_string(n), "PRN" + std::to_string(n) + ":"});
    preset(others);
    std::vector<std::string> before = listedPorts();
    EXPECT_EQ(registerPort(), 0);
    EXPECT_NE(init(), 0u);
    EXPECT_EQ(listedPorts(), before);
}

// An entry of 300 characters cannot be read, but it still counts as taken. Both searches step over
// Port1 and go on to Port2 instead of ending there as they would at a missing value.
TEST_F(PrinterPortList, AnEntryTooLongToReadIsNeverOverwritten) {
    std::string longText(300, 'Q');
    preset({{"Port1", longText}});
    EXPECT_EQ(registerPort(), 1);
    EXPECT_EQ(listedPorts(), (std::vector<std::string>{"Port1=" + longText, "Port2=LPT1:"}));
    // Removal looks past it too.
    EXPECT_EQ(unregisterPort(), 1);
    EXPECT_EQ(listedPorts(), (std::vector<std::string>{"Port1=" + longText}));
}

// Port3 is missing, so the search ends there with 0 and the matching Port5 stays listed. Removal
// relies on the same gap-free numbering as registration.
TEST_F(PrinterPortList, UnregistrationStopsAtTheFirstMissingValue) {
    preset({{"Port1", "LPT5:"}, {"Port2", "LPT6:"}, {"Port5", "LPT1:"}});
    EXPECT_EQ(unregisterPort(), 0);
    EXPECT_TRUE(registry().valueExists(kPortsKey, "Port5"));
}

// Removal leaves a hole at Port2 and does not renumber, so Port3 keeps its name. The next
// registration would fill that hole.
TEST_F(PrinterPortList, UnregistrationRemovesOnlyItsOwnValue) {
    preset({{"Port1", "LPT5:"}, {"Port2", "LPT1:"}, {"Port3", "LPT6:"}});
    EXPECT_EQ(unregisterPort(), 1);
    EXPECT_EQ(listedPorts(), (std::vector<std::string>{"Port1=LPT5:", "Port3=LPT6:"}));
}

TEST_F(PrinterPortList, InitListsAndDeinitRemovesWithoutLeaking) {
    // Taken before init(), so the block count after deinit must come back to it exactly; the
    // context and any working buffers are covered together.
    std::size_t blocks = device().memory().outstanding();
    DWORD context = init();
    ASSERT_NE(context, 0u);
    EXPECT_EQ(listedPorts(), (std::vector<std::string>{"Port1=LPT1:"}));
    DWORD result = 0;
    runThread([&] { result = LPT_Deinit(context); });
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(listedPorts().empty());
    EXPECT_EQ(device().memory().outstanding(), blocks);
    EXPECT_EQ(registry().openHandles(), 0u);
}

// The first allocation is the one that fails. The empty list shows that a failed init leaves no
// entry behind that no later deinit could remove.
TEST_F(PrinterPortList, InitWithoutMemoryGivesNullAndListsNothing) {
    device().memory().failNth(1);
    EXPECT_EQ(init(), 0u);
    EXPECT_TRUE(listedPorts().empty());
}

struct NameCase {
    std::size_t length;
    bool listed;
};

// The limit applies to the port's own name: at 15 characters both calls return 1, at 16 and at 300
// both return 0 and the list is left as it was.
TEST_F(PrinterPortList, NamesLongerThanFifteenCharactersAreNeitherListedNorRemoved) {
    for (NameCase c : {NameCase{15, true}, NameCase{16, false}, NameCase{300, false}}) {
        SCOPED_TRACE(c.length);
        registry().deleteKey(kPortsKey);
        std::string name(c.length, 'L');
        writeKeys(name);
        EXPECT_EQ(registerPort(), c.listed ? 1 : 0);
        EXPECT_EQ(listedPorts().size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(listedPorts()[0], "Port1=" + name);
        }
        // A value of this name planted by hand is not removed either when it cannot be read.
        registry().setText(kPortsKey, "Port1", name);
        EXPECT_EQ(unregisterPort(), c.listed ? 1 : 0);
        EXPECT_EQ(registry().valueExists(kPortsKey, "Port1"), !c.listed);
    }
}

// A path of 400 characters does not make init fail: the first 259 are kept and the remaining 141
// are dropped.
TEST_F(PrinterPortList, InitCopiesAtMost259PathCharacters) {
    std::string longPath(400, 'k');
    std::u16string path = sim::toWide(longPath);
    DWORD context = 0;
    runThread([&] { context = LPT_Init(sim::wptr(path), nullptr); });
    ASSERT_NE(context, 0u);
    const ParallelPort& p = *Port_From_Context(context);
    EXPECT_EQ(sim::toUtf8(p.ActiveKeyPath), std::string(259, 'k'));
}

// --- Configuration ------------------------------------------------------------------------

struct Config {
    DWORD result, base, length, irq, ecpTimeout, ecpEnable, ecpNumTimeouts;
};

class PortConfig : public ParallelTest {
  protected:
    Config read() {
        // Starts zeroed, so a default such as 0x278 or 3000 found afterwards was written by the
        // call itself and not left over from here.
        Config c{};
        std::u16string path = activePath();
        runThread([&] {
            c.result = Read_Port_Config(sim::wptr(path), &c.base, &c.length, &c.irq, &c.ecpTimeout,
                                        &c.ecpEnable, &c.ecpNumTimeouts);
        });
        return c;
    }
};

void expectDefaults(const Config& c) {
    EXPECT_EQ(c.base, 0x278u);
    EXPECT_EQ(c.length, 8u);
    EXPECT_EQ(c.irq, 0u);
    EXPECT_EQ(c.ecpTimeout, 3000u);
    EXPECT_EQ(c.ecpEnable, 1u);
    EXPECT_EQ(c.ecpNumTimeouts, 2u);
}

// Each number differs from its default, ECPEnable with 0 against 1 included, so a value that was
// not read would show up here.
TEST_F(PortConfig, ValuesOfTheDeviceKeyReplaceTheDefaults) {
    registry().setDword(kDeviceKey, "IoBase", 0xD800);
    registry().setDword(kDeviceKey, "IoLen", 16);
    registry().setDword(kDeviceKey, "Irq", 5);
    registry().setDword(kDeviceKey, "SysIntr", 17);
    registry().setDword(kDeviceKey, "ECPTimeoutMS", 4500);
    registry().setDword(kDeviceKey, "ECPNumTimeouts", 7);
    registry().setDword(kDeviceKey, "ECPEnable", 0);
    Config c = read();
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(c.base, 0xD800u);
    EXPECT_EQ(c.length, 16u);
    EXPECT_EQ(c.irq, 17u);  // "SysIntr" is read after "Irq"
    EXPECT_EQ(c.ecpTimeout, 4500u);
    EXPECT_EQ(c.ecpNumTimeouts, 7u);
    EXPECT_EQ(c.ecpEnable, 0u);
}

TEST_F(PortConfig, IrqStandsWhenThereIsNoSysIntr) {
    // SysIntr takes precedence over Irq, so it has to be gone for the 5 to come through.
    registry().deleteValue(kDeviceKey, "SysIntr");
    registry().setDword(kDeviceKey, "Irq", 5);
    EXPECT_EQ(read().irq, 5u);
}

// Without the "Key" value the device key cannot be found from the active key. The call reports an
// error, yet it has filled in every output first, so a caller can carry on with the defaults.
TEST_F(PortConfig, WithoutADeviceKeyTheDefaultsStand) {
    registry().deleteValue(kActiveKey, "Key");
    Config c = read();
    EXPECT_EQ(c.result, 1168u);
    expectDefaults(c);
}

// The number of IoBase entries decides whether anything is read. With none or two, the Irq,
// SysIntr and timeout set here are passed over as well, and the result is still 0.
TEST_F(PortConfig, AWindowCountOtherThanOneReadsNoValue) {
    registry().setDword(kDeviceKey, "Irq", 5);
    registry().setDword(kDeviceKey, "SysIntr", 17);
    registry().setDword(kDeviceKey, "ECPTimeoutMS", 4500);
    // No window at all, then two windows.
    registry().deleteValue(kDeviceKey, "IoBase");
    {
        SCOPED_TRACE("no window");
        Config c = read();
        EXPECT_EQ(c.result, 0u);
        expectDefaults(c);
    }
    registry().setTextList(kDeviceKey, "IoBase", {"378", "778"});
    {
        SCOPED_TRACE("two windows");
        Config c = read();
        EXPECT_EQ(c.result, 0u);
        expectDefaults(c);
    }
}

// The IRQ shown is the SysIntr value, 17 = 0x11, and not the 5 of Irq. The base of 378h comes from
// the device key, since the default would print as 278h.
TEST_F(PortConfig, OpenShowsTheConfigurationInItsMessages) {
    registry().setDword(kDeviceKey, "Irq", 5);
    registry().setDword(kDeviceKey, "SysIntr", 17);
    attachPrinter();
    initAndOpen();
    EXPECT_TRUE(
        device().debug().contains("PARALLEL: Registry - \r\n\tIRQ = 0x11\r\n\tEcpTimeout = "
                                  "3000\r\n\tEcpEnable = 1\r\n\tMaxTimeouts = 2\r\n"));
    EXPECT_TRUE(device().debug().contains("[LPT_Open]: IoBase= 378h IoLen= 8\r\n"));
}

// The first of the two windows is not picked: open goes on with 278h although the list begins with
// 378.
TEST_F(PortConfig, OpenWithTwoWindowsUsesTheDefaultBase) {
    registry().setTextList(kDeviceKey, "IoBase", {"378", "778"});
    attachPrinter();
    initAndOpen();
    EXPECT_TRUE(device().debug().contains("[LPT_Open]: IoBase= 278h IoLen= 8\r\n"));
    EXPECT_EQ(lpt().PortBase, 0x278u);
}

// --- Entry points without transfers ---------------------------------------------------------

TEST_F(ParallelTest, ReadSeekAndPowerDoNothing) {
    attachPrinter();
    initAndOpen();
    // Each start value differs from the result expected below, so a call that did not store its
    // result would fail the test.
    DWORD read = 1, seek = 0, up = 0, down = 0;
    BYTE buffer[4] = {1, 2, 3, 4};
    // Logging starts after the open, so the register accesses made by opening the port are not
    // counted.
    device().bus().setLogging(true);
    runThread([&] {
        read = LPT_Read(context(), buffer, sizeof(buffer));
        seek = LPT_Seek(context(), 10, 0);
        up = LPT_PowerUp(context());
        down = LPT_PowerDown(context());
    });
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(seek, 0xFFFFFFFFu);
    EXPECT_EQ(up, 1u);
    EXPECT_EQ(down, 1u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(portAccesses(), 0u);
}

}  // namespace
