// Boards: schema errors name their field, card and registry values become the right registry
// values, active devices come first, timing is applied, and the boot runs the device manager's
// thread over every card.
#include "sim/board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/device_manager.h"
#include "sim/registry.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

using nlohmann::json;
using test::DeviceTest;

// Boot tests give their driver library as a bare file name, so the device has to know the
// directory of the test modules. Every other option keeps its default.
class BoardTest : public DeviceTest {
  protected:
    DeviceOptions options() override {
        DeviceOptions o;
        o.libraryDir = ZAN_BINARY_DIR "/tests/modules";
        return o;
    }
    Registry& registry() { return device().registry(); }
};

// Folds both outcomes into one text, so a refusal and an acceptance compare with the same
// EXPECT_EQ. Only std::invalid_argument is caught, which means that any other exception type from
// checkBoard fails the test.
std::string errorOf(const json& board) {
    try {
        checkBoard(board);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(BoardSchema, ErrorsNameTheFieldAndTheReason) {
    // The inputs are raw strings, so the JSON parser decodes the backslashes itself. In the active
    // key case four become two, which leaves an empty component between A and B. Several range
    // cases sit just outside a limit: 99 and 1000001 for 100 to 1000000, or 4294967296, one more
    // than 32 bits hold.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"([])", "must be an object"},
        {R"({"bogus": 1})", "unknown field 'bogus'"},
        // A line break or control character from the input is escaped: the reason is one line.
        {R"({"bo\ngus\u0001": 1})", R"(unknown field 'bo\ngus\x01')"},
        {R"({"cards": [{"name": "a\tb"}]})",
         R"(cards[0].name: 'a\tb' must be a non-empty name without \ or /)"},
        {R"({"description": 3})", "description: must be a text"},
        {R"({"timing": {"bus_cycle": 5}})", "timing: unknown field 'bus_cycle'"},
        {R"({"timing": {"bus_cycle_ns": -1}})",
         "timing.bus_cycle_ns: must be a whole number from 100 to 1000000"},
        {R"({"timing": {"call_cost_ns": "250"}})",
         "timing.call_cost_ns: must be a whole number from 50 to 1000000"},
        // A busy-wait moves the clock only through what its accesses and calls cost.
        {R"({"timing": {"bus_cycle_ns": 0}})",
         "timing.bus_cycle_ns: must be a whole number from 100 to 1000000"},
        {R"({"timing": {"call_cost_ns": 0}})",
         "timing.call_cost_ns: must be a whole number from 50 to 1000000"},
        {R"({"timing": {"bus_cycle_ns": 99}})",
         "timing.bus_cycle_ns: must be a whole number from 100 to 1000000"},
        {R"({"timing": {"bus_cycle_ns": 1000001}})",
         "timing.bus_cycle_ns: must be a whole number from 100 to 1000000"},
        {R"({"timing": {"isr_latency_ns": 1000000000001}})",
         "timing.isr_latency_ns: must be a whole number from 0 to 1000000000000"},
        {R"({"timing": {"quantum_ms": 0}})", "timing.quantum_ms: must be at least 1"},
        {R"({"timing": {"tick_start_ms": 4294967296}})",
         "timing.tick_start_ms: must be a whole number from 0 to 4294967295"},
        {R"({"timing": []})", "timing: must be an object"},
        {R"({"seed": 1.5})", "seed: must be a whole number from 0 to 18446744073709551615"},
        {R"({"active": {}})", "active: must be a list"},
        {R"({"active": [{"key": "A"}]})", "active[0]: needs the field 'name'"},
        {R"({"active": [{"name": "COM1:"}]})", "active[0]: needs the field 'key'"},
        {R"({"active": [{"name": "", "key": "A"}]})", "active[0].name: must not be empty"},
        {R"({"active": [{"name": 1, "key": "A"}]})", "active[0].name: must be a text"},
        {R"({"active": [{"name": "COM1:", "key": "A\\\\B"}]})",
         "active[0].key: 'A\\\\B' is not a registry key path"},
        {R"({"active": [{"name": "COM1:", "key": "A", "index": 1}]})",
         "active[0]: unknown field 'index'"},
        {R"({"registry": 5})", "registry: must be .reg text, a list of .reg lines or an object"},
        {R"({"registry": "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:zz\n"})",
         "registry: line 2: dword needs 1 to 8 hex digits"},
        {R"({"registry": ["[HKEY_LOCAL_MACHINE\\A]", 7]})",
         "registry: a list of .reg lines must hold only texts"},
        {R"({"registry": {"A": {"x": false}}})",
         "registry.A.x: must be a number, a text or a list of texts"},
        {R"({"registry": {"\\A": {}}})", "registry: '\\A' is not a registry key path"},
        {R"({"cards": {}})", "cards: must be a list"},
        {R"({"cards": [{"values": {}}]})", "cards[0]: needs the field 'name'"},
        {R"({"cards": [{"name": "a", "slot": 1}]})", "cards[0]: unknown field 'slot'"},
        {R"({"cards": [{"name": "a\\b"}]})",
         "cards[0].name: 'a\\b' must be a non-empty name without \\ or /"},
        {R"({"cards": [{"name": "../x"}]})",
         "cards[0].name: '../x' must be a non-empty name without \\ or /"},
        {R"({"cards": [{"name": "card"}, {"name": "CARD"}]})",
         "cards[1].name: 'CARD' is used twice"},
        {R"({"cards": [{"name": "a", "values": []}]})",
         "cards[0].values: must be an object of values"},
        {R"({"cards": [{"name": "a", "values": {"IoBase": 1.5}}]})",
         "cards[0].values.IoBase: must be a whole number from 0 to 4294967295"},
        {R"({"cards": [{"name": "a", "values": {"irq": -1}}]})",
         "cards[0].values.irq: must be a whole number from 0 to 4294967295"},
        {R"({"cards": [{"name": "a", "values": {"SysIntr": 4294967296}}]})",
         "cards[0].values.SysIntr: must be a whole number from 0 to 4294967295"},
        {R"({"cards": [{"name": "a", "values": {"IoBase": ["3F8", 2]}}]})",
         "cards[0].values.IoBase: a list value must hold only texts"},
        {R"({"cards": [{"name": "a", "values": {"x": true}}]})",
         "cards[0].values.x: must be a number, a text or a list of texts"},
        {R"({"cards": [{"name": "a", "values": {"x": {}}}]})",
         "cards[0].values.x: must be a number, a text or a list of texts"},
    };
    // Messages are compared whole, so rewording one in the checker means changing it here too.
    // Parsing happens outside errorOf, so a slip in a case's JSON ends the test with a parse
    // error.
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(errorOf(json::parse(text)), message) << text;
    }
}

// A key path deeper than the platform allows would make every dump walk it once per key.
TEST(BoardSchema, KeyPathsAreAsDeepAsThePlatformAllowsAndNoDeeper) {
    std::string deepest = "A";
    // Starts at 1 because the path already has one component; the loop adds kMaxKeyDepth - 1 more,
    // which makes it exactly as deep as allowed.
    for (std::size_t i = 1; i < reg::kMaxKeyDepth; ++i) deepest += "\\A";
    json board;
    board["registry"][deepest]["x"] = "y";
    EXPECT_EQ(errorOf(board), "(accepted)");
    // One component more must be refused under registry and active alike. The message spells out
    // 512 while the path follows kMaxKeyDepth, so a new limit has to be entered here as well.
    EXPECT_EQ(errorOf({{"registry", {{deepest + "\\A", json::object()}}}}),
              "registry: a key path has at most 512 components");
    EXPECT_EQ(errorOf({{"active", {{{"name", "COM1:"}, {"key", deepest + "\\A"}}}}}),
              "active[0].key: a key path has at most 512 components");
}

TEST(BoardSchema, TheDefaultBoardIsValidAndHasTheThreeCardModes) {
    json board = defaultBoardJson();
    EXPECT_NO_THROW(checkBoard(board));
    ASSERT_EQ(board["cards"].size(), 3u);
    std::vector<std::uint32_t> subsystems;
    for (const json& card : board["cards"]) {
        EXPECT_EQ(card["values"]["SubVendorID"], 0xA000);
        subsystems.push_back(card["values"]["SubSystemID"].get<std::uint32_t>());
    }
    EXPECT_EQ(subsystems, (std::vector<std::uint32_t>{0x1000, 0x3014, 0x2000}));
}

TEST(BoardSchema, BoardFilesThatCannotBeReadOrParsedAreRefused) {
    EXPECT_THROW(readBoardFile("/nonexistent/board.json"), std::invalid_argument);
    // The texts are std::string because the last one is assembled at run time. Its 100000 brackets
    // are balanced, so the refusal has to come from the nesting limit. The second case holds the
    // byte 0xff, which cannot occur in UTF-8.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"{\"cards\": [", "malformed JSON"},
        {"{\"description\": \"\xff\"}", "malformed JSON"},
        {R"({"seed": 1e400})", "number overflow parsing '1e400'"},
        {R"({"registry": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "nesting deeper than 64 levels"},
    };
    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    std::string path = ZAN_BINARY_DIR "/tests/board_test_not_json." + std::to_string(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before readBoardFile opens it. Opening it again truncates it, so nothing of a
        // longer earlier case remains.
        std::ofstream(path) << c.text;
        try {
            readBoardFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with start position 0 can match only at the beginning, so this tests for a
            // prefix: the path, a colon and the reason. Whatever detail follows is left open.
            EXPECT_EQ(std::string(e.what()).rfind(path + ": " + c.reason, 0), 0u) << e.what();
        }
    }
    std::remove(path.c_str());
}

TEST(BoardSchema, TimingAndSeedBecomeTheDeviceOptions) {
    json board = json::parse(R"({"seed": 42, "timing": {"bus_cycle_ns": 800, "call_cost_ns": 100,
        "isr_latency_ns": 3000, "thread_switch_ns": 7000, "quantum_ms": 20,
        "tick_start_ms": 4294967000}})");
    // Nanosecond fields arrive unchanged, so 800 stays 800, while quantum_ms is converted: 20
    // becomes 20 * kMillisecond. tick_start_ms stays in milliseconds; 4294967000 is 296 below 2^32
    // and must survive without being cut or turned negative.
    DeviceOptions o = boardOptions(board);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.timing.busCycle, 800u);
    EXPECT_EQ(o.timing.callCost, 100u);
    EXPECT_EQ(o.timing.isrLatency, 3000u);
    EXPECT_EQ(o.timing.threadSwitch, 7000u);
    EXPECT_EQ(o.timing.quantum, 20 * kMillisecond);
    EXPECT_EQ(o.timing.tickStartMs, 4294967000u);
    // Fields left out keep the defaults.
    DeviceOptions d = boardOptions(json::object());
    EXPECT_EQ(d.timing.busCycle, Timing{}.busCycle);
    EXPECT_EQ(d.seed, 0u);
}

TEST_F(BoardTest, CardValuesOfEachTypeBecomeRegistryValuesOfTheCardKey) {
    // The JSON type picks the registry type: number to dword, text to text, list to list of texts.
    // SysIntr checks that a zero is stored and not taken for a missing value.
    buildBoard(device(), json::parse(R"({"cards": [{"name": "c0", "values": {
        "SubSystemID": 4096, "SysIntr": 0, "Big": 4294967295,
        "Text": "Pci card", "IoBase": ["3F8", "2F8"], "NoTexts": [],
        "Prefix": null}}]})"));
    const std::string key = "Drivers\\BuiltIn\\PCI\\Instance\\c0";
    EXPECT_EQ(cardKeyPath("c0"), key);
    EXPECT_EQ(registry().getDword(key, "SubSystemID"), 4096u);
    EXPECT_EQ(registry().getDword(key, "SysIntr"), 0u);
    EXPECT_EQ(registry().getDword(key, "Big"), 0xFFFFFFFFu);
    EXPECT_EQ(registry().getText(key, "Text"), "Pci card");
    EXPECT_EQ(registry().getTextList(key, "IoBase"), (std::vector<std::string>{"3F8", "2F8"}));
    EXPECT_EQ(registry().getTextList(key, "NoTexts"), std::vector<std::string>{});
    // An empty list is stored with two bytes of data instead of none, room for the one 16-bit null
    // that ends a list of texts in the registry.
    EXPECT_EQ(registry().getValue(key, "NoTexts")->data.size(), 2u);
    // The card gives no Dll, so buildBoard fills in this default; cards that do give one, as in
    // testDriverBoard, use their own.
    EXPECT_EQ(registry().getText(key, "Dll"), "QLX4470Ce50.dll");
    EXPECT_FALSE(registry().valueExists(key, "Prefix")) << "null leaves the value out";
    EXPECT_FALSE(registry().valueExists(key, "irq")) << "an omitted value stays missing";
    EXPECT_TRUE(device().devices().active().empty()) << "building loads nothing";
}

TEST_F(BoardTest, RegistryEntriesComeAsRegTextLinesOrObjects) {
    buildBoard(device(), json::parse(R"({"registry": {
        "Drivers\\BuiltIn\\Serial": {"Dll": "serial.dll", "Index": 1, "IoBase": ["3F8"]},
        "Empty\\Key": {}}})"));
    EXPECT_EQ(registry().getText("Drivers\\BuiltIn\\Serial", "Dll"), "serial.dll");
    EXPECT_EQ(registry().getDword("Drivers\\BuiltIn\\Serial", "Index"), 1u);
    EXPECT_EQ(registry().getTextList("Drivers\\BuiltIn\\Serial", "IoBase"),
              std::vector<std::string>{"3F8"});
    EXPECT_TRUE(registry().keyExists("Empty\\Key"));

    // The JSON parser turns the \n in the raw string into the line break between header and value.
    // Lookups leave out HKEY_LOCAL_MACHINE, so the value is found under A, and the dword digits
    // are hex: 1f is 31.
    buildBoard(device(),
               json::parse(R"({"registry": "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:0000001f\n"})"));
    EXPECT_EQ(registry().getDword("A", "x"), 0x1Fu);

    buildBoard(device(),
               json::parse(R"({"registry": ["[HKEY_LOCAL_MACHINE\\B]", "\"y\"=\"t\""]})"));
    EXPECT_EQ(registry().getText("B", "y"), "t");
}

TEST_F(BoardTest, ActiveEntriesBecomeActiveKeysBeforeTheCards) {
    buildBoard(device(), json::parse(R"({"active": [
        {"name": "COM1:", "key": "Drivers\\BuiltIn\\Serial", "prefix": "COM"},
        {"name": "LPT3:", "key": "Drivers\\BuiltIn\\Parallel"}]})"));
    auto active = device().devices().active();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].name, "COM1:");
    EXPECT_EQ(active[0].activeKey, "Drivers\\Active\\01");
    EXPECT_EQ(active[1].prefix, "LPT") << "the prefix comes from the name when not given";
    EXPECT_EQ(registry().getText("Drivers\\Active\\01", "Name"), "COM1:");
    EXPECT_EQ(registry().getText("Drivers\\Active\\02", "Key"), "Drivers\\BuiltIn\\Parallel");
    EXPECT_EQ(device().debug().size(), 0u);
}

// Cards that name the test driver: each boots on the device manager's thread, in board order,
// and sees the board's active devices.
json testDriverBoard(const std::string& extra = "") {
    // The extra text lands inside the third card's values, straight after the last member, so it
    // has to begin with a comma. An empty text leaves the card plain.
    return json::parse(R"({"active": [{"name": "TST1:", "key": "Drivers\\BuiltIn\\X"}],
        "cards": [
          {"name": "first", "values": {"Dll": "TestDriver.dll", "Prefix": "TST"}},
          {"name": "refused", "values": {"Dll": "TestDriver.dll", "Prefix": "TST", "InitResult": 0}},
          {"name": "third", "values": {"Dll": "TestDriver.dll", "Prefix": "TST"
          )" + extra + R"(}}]})");
}

TEST_F(BoardTest, BootActivatesEveryCardInOrderOnTheDeviceManagersThread) {
    BootResult boot = bootBoard(device(), testDriverBoard());
    ASSERT_TRUE(boot.finished()) << toString(boot.run.end) << boot.run.report;
    ASSERT_EQ(boot.cards.size(), 3u);
    // Results keep the board's order and include the card whose init returned 0. That card has
    // handle 0 and the one after it is still activated, so one refusal does not end the boot.
    EXPECT_EQ(boot.cards[0].name, "first");
    EXPECT_EQ(boot.cards[0].key, cardKeyPath("first"));
    EXPECT_NE(boot.cards[0].handle, 0u);
    EXPECT_EQ(boot.cards[1].handle, 0u);
    EXPECT_NE(boot.cards[2].handle, 0u);

    // Active key numbers and device names are handed out separately: the second card used 03 and
    // TST3:, and after its refusal the third takes the name TST3: again but the key number 04.
    std::vector<std::string> inits;
    for (const DebugLine& line : device().debug().lines()) {
        // Matches only the line that opens an init, since the closing one starts with "TST_Init
        // done".
        if (line.text.rfind("TST_Init Drivers", 0) == 0) {
            EXPECT_EQ(line.thread, "device.exe");
            inits.push_back(line.text);
        }
    }
    // TST1: is taken by the board's active entry; the refused card freed its name again.
    EXPECT_EQ(inits, (std::vector<std::string>{
                         "TST_Init Drivers\\Active\\02 name=TST2: client=0 bus=0\n",
                         "TST_Init Drivers\\Active\\03 name=TST3: client=0 bus=0\n",
                         "TST_Init Drivers\\Active\\04 name=TST3: client=0 bus=0\n"}));
}

TEST_F(BoardTest, BootStopsAtItsLimitWithTheCardsSoFar) {
    // The third card sleeps 5000 ms in its init, so a limit of 4 seconds falls in the middle of it
    // and the boot ends exactly there.
    BootResult boot = bootBoard(device(), testDriverBoard(R"(, "InitSleepMs": 5000)"), 4 * kSecond);
    EXPECT_EQ(boot.run.end, RunEnd::LimitReached);
    EXPECT_EQ(boot.run.at, 4 * kSecond);
    // The two results are the first card and the refused one. The active list counts differently:
    // TST1: from the board, the first card, and the third, which is listed before its init
    // returns.
    EXPECT_EQ(boot.cards.size(), 2u);
    // The device manager's thread goes on when the clock does; the third card comes up then.
    EXPECT_EQ(device().devices().active().size(), 3u) << "the third card is still in its _Init";
    kernel().runUntilIdle(10 * kSecond);
    auto active = device().devices().active();
    ASSERT_EQ(active.size(), 3u);
    // The third card was listed already, so the count alone says nothing new. Its non-zero context
    // does, since that is the value its init returned.
    EXPECT_NE(active[2].context, 0u);
    EXPECT_EQ(active[2].key, cardKeyPath("third"));
}

TEST_F(BoardTest, BootWaitsForACardThatPausesInItsInit) {
    BootResult boot = bootBoard(device(), testDriverBoard(R"(, "InitSleepMs": 5000)"), 6 * kSecond);
    EXPECT_TRUE(boot.finished());
    ASSERT_EQ(boot.cards.size(), 3u);
    EXPECT_NE(boot.cards[2].handle, 0u);
    // The lower bound shows that the boot waited for the 5-second sleep, the upper one that it
    // returned once the cards were done and did not run on to the limit.
    EXPECT_GE(boot.run.at, 5 * kSecond);
    EXPECT_LT(boot.run.at, 6 * kSecond);
}

TEST_F(BoardTest, BuildBoardAppliesTheBoardsTiming) {
    // The device already exists with the fixture's options, so this checks that the timing reaches
    // a kernel that is already built, whereas boardOptions only prepares options.
    buildBoard(device(), json::parse(R"({"timing": {"call_cost_ns": 1234, "quantum_ms": 7}})"));
    EXPECT_EQ(kernel().timing().callCost, 1234u);
    EXPECT_EQ(kernel().timing().quantum, 7 * kMillisecond);
}

}  // namespace
}  // namespace zan::sim
