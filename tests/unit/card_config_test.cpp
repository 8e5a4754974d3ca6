// Card configuration routines called directly: hexadecimal texts, COM names, numbering tables,
// mode decoding and port counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/card.h"
#include "card/child_ports.h"
#include "sim/debug_log.h"
#include "sim/device.h"
#include "sim/wide.h"

namespace {

using zan::sim::Device;
using zan::sim::RunEnd;
using zan::sim::toWide;
using zan::sim::wptr;

// Runs body on a simulated thread of a fresh device and waits for it.
void onDevice(const std::function<void()>& body) {
    // The helper is void because the ASSERT below needs that. A failure there returns only from
    // the helper and the test goes on, so callers give their results starting values that differ
    // from the expected ones where it matters.
    Device& dev = Device::create();
    auto id = dev.kernel().spawn("test", body);
    // The limit is ten seconds of simulated time. A body that blocks for longer gives an end other
    // than Finished, and the report says why.
    auto result = dev.kernel().runUntilFinished(id, 10 * zan::sim::kSecond);
    ASSERT_EQ(result.end, RunEnd::Finished) << result.report;
}

struct HexCase {
    const char* text;
    DWORD value;
};

TEST(ParseHexText, ParsesTextsWithAndWithoutPrefix) {
    // The rules behind the table: one optional prefix, then digits up to the first character that
    // is not hexadecimal, and 0 when there are none. "0x0x1" gives 0 because the second x ends the
    // number. Nine digits keep the low 32 bits, so "123456789" becomes 0x23456789.
    const std::vector<HexCase> cases = {
        {"0x3f8", 0x3F8},
        {"3F8", 0x3F8},
        {"0X", 0},
        {"", 0},
        {"12G4", 0x12},
        {"-1", 0},
        {"123456789", 0x23456789},
        {"0X1f", 0x1F},
        {"ffffffff", 0xFFFFFFFF},
        {"x10", 0},
        {"0x0x1", 0},
        {" 3F8", 0},
        {"3f8 ", 0x3F8},
        {"0", 0},
        {"0x", 0},
        {"abcdef", 0xABCDEF},
        {"0xD000", 0xD000},
        {"1x2", 1},
    };
    // Sized beforehand, so that the simulated thread only stores by index and the comparisons can
    // run afterwards on the test's own thread.
    std::vector<DWORD> parsed(cases.size());
    onDevice([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::u16string text = toWide(cases[i].text);
            parsed[i] = ParseHexText(wptr(text));
        }
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(parsed[i], cases[i].value) << "text \"" << cases[i].text << "\"";
    }
}

TEST(ParseHexText, BoundedFormStopsAtTheGivenLength) {
    // An unterminated text: the digits after the bound must not be read.
    const char16_t digits[] = {u'3', u'F', u'8', u'9'};
    // Starting at 1 makes a result of 0 visible as something the call returned.
    DWORD two = 1, none = 1, prefixOnly = 1;
    onDevice([&] {
        two = ParseHexTextN(reinterpret_cast<const WCHAR*>(digits), 2);
        none = ParseHexTextN(reinterpret_cast<const WCHAR*>(digits), 0);
        const char16_t prefix[] = {u'0', u'x', u'7'};
        // The bound covers the prefix as well: with length 2 only "0x" is seen, and the 7 behind
        // it must not count.
        prefixOnly = ParseHexTextN(reinterpret_cast<const WCHAR*>(prefix), 2);
    });
    EXPECT_EQ(two, 0x3Fu);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(prefixOnly, 0u);
}

TEST(ParseHexText, NullTextGivesZero) {
    DWORD value = 1;
    onDevice([&] { value = ParseHexText(nullptr); });
    EXPECT_EQ(value, 0u);
}

struct ComNameCase {
    const char16_t* text;  // may be unterminated only past what the rule reads
    // When this is false the number is not compared, so its value in the table has no meaning.
    bool recognised;
    DWORD number;
};

TEST(ParseComName, RecognisesOnlyComDigitColon) {
    // The digit must be followed directly by the colon, so "COM10:" fails at its second digit,
    // while anything after the colon is ignored. The characters / and ; lie just outside the range
    // from 0 to 9 and test both ends of the digit check.
    const std::vector<ComNameCase> cases = {
        {u"COM1:", true, 1},   {u"com7:", true, 7},  {u"CoM0:", true, 0},  {u"COM9:xyz", true, 9},
        {u"COM10:", false, 0}, {u"COMX:", false, 0}, {u"LPT1:", false, 0}, {u"COM1", false, 0},
        {u"CO", false, 0},     {u"", false, 0},      {u"CQM1:", false, 0}, {u"COM:1", false, 0},
        {u"ZAN1:", false, 0},  {u"COM/:", false, 0}, {u"COM;:", false, 0},
    };
    for (const auto& c : cases) {
        // 99 can never come from a single digit, so a call that reports success without storing a
        // number is noticed.
        DWORD number = 99;
        int got = ParseComName(reinterpret_cast<const WCHAR*>(c.text), &number);
        EXPECT_EQ(got != 0, c.recognised) << zan::sim::toUtf8(c.text);
        if (c.recognised) {
            EXPECT_EQ(number, c.number) << zan::sim::toUtf8(c.text);
        }
    }
    // A null name has to be refused before the output pointer is used, as that is null too.
    EXPECT_EQ(ParseComName(nullptr, nullptr), 0);
}

struct PickCase {
    std::vector<int> used;
    DWORD expected;
};

TEST(PickComNumber, PrefersOneToNineThenZero) {
    // Zero is the last resort: it is given only when 1 to 9 are all taken, so {0} still gives 1
    // and {0 to 8} gives 9. With all ten in use the result is NO_COM_NUMBER.
    const std::vector<PickCase> cases = {
        {{}, 1},
        {{1}, 2},
        {{0, 1, 2}, 3},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, NO_COM_NUMBER},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
        {{2, 3}, 1},
        {{0}, 1},
    };
    for (const auto& c : cases) {
        BYTE marks[COM_NUMBER_COUNT] = {};
        // The COM number is itself the index into the marks, so a number in the table must lie
        // below COM_NUMBER_COUNT.
        for (int n : c.used) marks[n] = 1;
        EXPECT_EQ(PickComNumber(marks), c.expected) << "used " << ::testing::PrintToString(c.used);
    }
}

TEST(TakeZanIndex, GivesFirstFreeIndexAndNoneWhenAllTaken) {
    // The table belongs to the process and not to a device, so marks left by another case have to
    // be cleared first.
    for (auto& mark : ZanIndexTable) mark = 0;
    EXPECT_EQ(TakeZanIndex(), 0u);
    EXPECT_EQ(TakeZanIndex(), 1u);
    ZanIndexTable[0] = 0;  // a hole is filled first
    EXPECT_EQ(TakeZanIndex(), 0u);
    EXPECT_EQ(TakeZanIndex(), 2u);
    // An ASSERT ends the case at the first wrong index and avoids one failure for each remaining
    // entry.
    for (DWORD i = 3; i < ZAN_INDEX_COUNT; ++i) ASSERT_EQ(TakeZanIndex(), i);
    EXPECT_EQ(TakeZanIndex(), NO_ZAN_INDEX);
    // A second call on the full table shows that running out is a lasting state and that the first
    // refusal changed nothing.
    EXPECT_EQ(TakeZanIndex(), NO_ZAN_INDEX);
    for (auto mark : ZanIndexTable) EXPECT_EQ(mark, 1);
}

// ---------------------------------------------------------------------------------------------
// Modes and port counts
// ---------------------------------------------------------------------------------------------

struct ModeCase {
    DWORD subSystem;
    DWORD subVendor;
    bool pciSerial;
    bool pciParallel;
    bool isaBridge;
    // The count after the cut to 4, whereas the message shows the count as decoded, in
    // hexadecimal.
    DWORD serialCount;
    DWORD parallelCount;
    const char* countsMessage;  // expected "TempSer=..." line, or null when none is written
    bool tooManyMessage;
};

TEST(DecodePortCounts, ModesAndCountsAcrossTheBoundaries) {
    // As an example, 0x5FFF less 0x3000 is 0x2FFF: the last digit F asks for 15 serial ports and
    // is cut to 4, and the remaining 0x2FF is the parallel count, which is not cut. From 0x6000 to
    // 0x6007 the serial count is cut too, but without the message about it. Any other vendor than
    // 0xA000 gives no mode and no counts.
    const std::vector<ModeCase> cases = {
        {0x1000, 0xA000, true, false, false, 1, 0, nullptr, false},
        {0x1000, 0xA001, false, false, false, 0, 0, nullptr, false},
        {0x2000, 0xA000, false, true, false, 0, 1, nullptr, false},
        {0x2000, 0x0000, false, false, false, 0, 0, nullptr, false},
        {0x2FFF, 0xA000, false, false, false, 0, 0, nullptr, false},
        {0x3000, 0xA000, false, false, true, 0, 0, nullptr, false},
        {0x3002, 0xA000, false, false, true, 0, 0, nullptr, false},
        {0x3003, 0xA000, false, false, true, 0, 0, nullptr, false},
        {0x3004, 0xA000, false, false, true, 4, 0, "TempSer=4,TempPar=0,subsystemID=3004", false},
        {0x3014, 0xA000, false, false, true, 4, 1, "TempSer=4,TempPar=1,subsystemID=3014", false},
        {0x3012, 0xA000, false, false, true, 2, 1, "TempSer=2,TempPar=1,subsystemID=3012", false},
        {0x3005, 0xA000, false, false, true, 4, 0, "TempSer=5,TempPar=0,subsystemID=3005", true},
        {0x300F, 0xA000, false, false, true, 4, 0, "TempSer=F,TempPar=0,subsystemID=300F", true},
        {0x5FFF, 0xA000, false, false, true, 4, 0x2FF, "TempSer=F,TempPar=2FF,subsystemID=5FFF",
         true},
        {0x6000, 0xA000, false, false, false, 0, 0, "TempSer=0,TempPar=0,subsystemID=6000", false},
        {0x6003, 0xA000, false, false, false, 3, 0, "TempSer=3,TempPar=0,subsystemID=6003", false},
        // Counts are decoded up to 0x6007, but only the ISA bridge registers serial ports.
        {0x6005, 0xA000, false, false, false, 4, 0, "TempSer=5,TempPar=0,subsystemID=6005", false},
        {0x6007, 0xA000, false, false, false, 4, 0, "TempSer=7,TempPar=0,subsystemID=6007", false},
        {0x6008, 0xA000, false, false, false, 0, 0, nullptr, false},
        {0x3014, 0x0000, false, false, false, 0, 0, nullptr, false},
        {0x4000, 0xA001, false, false, false, 0, 0, nullptr, false},
        {0x0000, 0x0000, false, false, false, 0, 0, nullptr, false},
    };
    struct Outcome {
        CardContext card;
        std::vector<std::string> lines;
    };
    std::vector<Outcome> outcomes(cases.size());
    Device& dev = Device::create();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // All cases share one device, so its log is emptied first and copied after each run.
        // Otherwise the lines of one case would be counted for the next.
        dev.debug().clear();
        auto id = dev.kernel().spawn("decode", [&, i] {
            // Everything but the two identifiers is zero, so the counts checked later can only
            // come from them.
            CardContext card = {};
            card.SubSystemID = cases[i].subSystem;
            card.SubVendorID = cases[i].subVendor;
            DecodePortCounts(&card);
            outcomes[i].card = card;
        });
        ASSERT_EQ(dev.kernel().runUntilFinished(id, zan::sim::kSecond).end, RunEnd::Finished);
        for (const auto& line : dev.debug().lines()) outcomes[i].lines.push_back(line.text);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ModeCase& c = cases[i];
        const CardContext& card = outcomes[i].card;
        SCOPED_TRACE(::testing::Message() << std::hex << "SubSystemID 0x" << c.subSystem
                                          << " SubVendorID 0x" << c.subVendor);
        EXPECT_EQ(CardIsPciSerial(&card) != 0, c.pciSerial);
        EXPECT_EQ(CardIsPciParallel(&card) != 0, c.pciParallel);
        EXPECT_EQ(CardIsIsaBridge(&card) != 0, c.isaBridge);
        EXPECT_EQ(card.SerialCount, c.serialCount);
        EXPECT_EQ(card.ParallelCount, c.parallelCount);
        std::vector<std::string> counts, tooMany;
        for (const auto& line : outcomes[i].lines) {
            if (line.find("TempSer=") != std::string::npos) counts.push_back(line);
            if (line.find("serial ports; only the first 4 are registered") != std::string::npos)
                tooMany.push_back(line);
        }
        if (c.countsMessage) {
            // Has to be an ASSERT, because the next line reads the first element.
            ASSERT_EQ(counts.size(), 1u);
            EXPECT_EQ(counts[0], c.countsMessage);
        } else {
            EXPECT_TRUE(counts.empty());
        }
        // Checks both directions: exactly one message when ports are cut under the ISA bridge, and
        // none in the other modes.
        EXPECT_EQ(tooMany.size(), c.tooManyMessage ? 1u : 0u);
    }
}

}  // namespace

namespace {

TEST(CardEntryPoints, InertEntryPointsGiveTheirFixedResults) {
    // The value 0x1234 passed below is no card record, so an entry point that used it as a pointer
    // would read a meaningless address. The filled input, the zeroed buffers and the 77 reveal any
    // write.
    BYTE in[4] = {1, 2, 3, 4};
    BYTE out[4] = {};
    DWORD actual = 77;
    char buffer[8] = {};
    EXPECT_EQ(ZAN_Deinit(0x1234), 1u);
    EXPECT_EQ(ZAN_Open(0x1234, 0xC0000000u, 0), 0u);
    EXPECT_EQ(ZAN_Close(0x1234), 1u);
    EXPECT_EQ(ZAN_Read(0x1234, buffer, sizeof buffer), 0u);
    EXPECT_EQ(ZAN_Write(0x1234, buffer, sizeof buffer), 0u);
    EXPECT_EQ(ZAN_Seek(0x1234, 10, 0), 0u);
    EXPECT_EQ(ZAN_IOControl(0x1234, 0x1B0004, in, sizeof in, out, sizeof out, &actual), 1u);
    EXPECT_EQ(ZAN_PowerUp(0x1234), 1u);
    EXPECT_EQ(ZAN_PowerDown(0x1234), 1u);
    // Nothing is touched.
    EXPECT_EQ(actual, 77u);
    for (BYTE b : out) EXPECT_EQ(b, 0);
    for (char c : buffer) EXPECT_EQ(c, 0);
}

}  // namespace
