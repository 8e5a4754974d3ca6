// Reading the card's device key: identity values, "IoBase" as a number or a list of texts, and
// registry values of the wrong type or size.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "sim/debug_log.h"
#include "sim/memory.h"
#include "sim/registry.h"
#include "sim/wide.h"
#include "tests/support/device_fixture.h"

namespace {

using zan::sim::encodeDword;
using zan::sim::encodeText;
using zan::sim::encodeTextList;
using zan::sim::toUtf8;
using zan::sim::toWide;
using zan::sim::wptr;
namespace reg = zan::sim::reg;

// Runs ReadCardConfiguration against a simulated registry and checks the CardContext it fills. A
// test writes values under one device key, then calls read(), which starts from a zeroed context,
// so a field still at zero means nothing was stored there. The identity pair decides how "IoBase"
// is taken: as a number, as up to four texts, or as the first text of a list. Both the fields and
// the debug output are checked, because a stored zero and an unreadable value look alike in the
// fields. The table-driven tests delete the key between cases.
const char* const kCardKey = "Drivers\\BuiltIn\\ZanCardTest";

// Low byte first and no terminator added: u"3F8" becomes 33 00 46 00 38 00. That allows lists with
// missing or misplaced terminators, which is why the malformed cases are built with it.
std::vector<std::uint8_t> rawWide(const std::u16string& units) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

class ReadCardConfigurationTest : public zan::test::DeviceTest {
  protected:
    zan::sim::Registry& registry() { return device().registry(); }

    // Writing the values also creates the key that read() has to open. 0x1000 with 0xA000 selects
    // the numeric "IoBase", and 0x3014 with 0xA000 the four-text list; the same subsystem with
    // another vendor selects neither.
    void identity(DWORD subSystem, DWORD subVendor) {
        registry().setDword(kCardKey, "SubSystemID", subSystem);
        registry().setDword(kCardKey, "SubVendorID", subVendor);
    }
    // Type and bytes are passed separately so that they may disagree, such as a text list stored
    // as binary.
    void ioBase(std::uint32_t type, std::vector<std::uint8_t> data) {
        registry().setValue(kCardKey, "IoBase", type, std::move(data));
    }

    // The key must exist before this is called. The block count is taken before the thread starts
    // and compared after it ends, so a list buffer kept on any path, early exits included, fails
    // the test that called it.
    CardContext read() {
        CardContext card = {};
        std::size_t blocks = device().memory().outstanding();
        runThread([&] {
            std::u16string path = toWide(kCardKey);
            REGKEY key = nullptr;
            // A failed assertion here leaves only the lambda; read() still goes on and returns the
            // zeroed context.
            ASSERT_EQ(KeyOpen(wptr(path), &key), 0);
            ReadCardConfiguration(key, &card);
            KeyClose(key);
        });
        EXPECT_EQ(device().memory().outstanding(), blocks) << "the list buffer was not freed";
        return card;
    }
    std::string text(const WCHAR* field) { return toUtf8(field); }
};

TEST_F(ReadCardConfigurationTest, PciSerialReadsIoBaseAsNumber) {
    identity(0x1000, 0xA000);
    registry().setDword(kCardKey, "SysIntr", 0x15);
    registry().setDword(kCardKey, "irq", 0x10B);
    registry().setDword(kCardKey, "IoBase", 0xD000);
    CardContext card = read();
    EXPECT_EQ(card.SubSystemID, 0x1000u);
    EXPECT_EQ(card.SubVendorID, 0xA000u);
    EXPECT_EQ(card.SysIntr, 0x15u);
    EXPECT_EQ(card.Irq, 0x10Bu);
    EXPECT_EQ(card.IoBaseValue, 0xD000u);
    EXPECT_EQ(card.CardIoBase, 0xD000u);
    // The number is printed in decimal: 0xD000 is 53248.
    EXPECT_EQ(device().debug().count("IOBase 53248\n"), 1u);
    EXPECT_FALSE(device().debug().contains("ISA IO"));
}

struct NumberCase {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    DWORD expected;  // what the field holds afterwards
    bool readable;
};

// The size decides, not the type: four binary bytes 00 D0 00 00 are accepted and give 0xD000. The
// eight-byte case starts with the same four bytes yet must give 0, which shows that no truncated
// value is kept.
TEST_F(ReadCardConfigurationTest, NumbersOnlyAcceptExactlyFourBytes) {
    const std::vector<NumberCase> cases = {
        {"dword", reg::kDword, encodeDword(0xD000), 0xD000, true},
        {"dword zero", reg::kDword, encodeDword(0), 0, true},
        {"binary of four bytes", reg::kBinary, {0x00, 0xD0, 0x00, 0x00}, 0xD000, true},
        {"binary of eight bytes", reg::kBinary, {0x00, 0xD0, 0, 0, 1, 2, 3, 4}, 0, false},
        {"binary of two bytes", reg::kBinary, {0x00, 0xD0}, 0, false},
        {"empty binary", reg::kBinary, {}, 0, false},
        {"text list", reg::kTextList, encodeTextList({"D000"}), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, identity or "IoBase" values of the previous case would still be there, and
        // old debug lines would spoil the counts.
        registry().deleteKey(kCardKey);
        device().debug().clear();
        identity(0x1000, 0xA000);
        ioBase(c.type, c.data);
        CardContext card = read();
        EXPECT_EQ(card.IoBaseValue, c.expected);
        EXPECT_EQ(card.CardIoBase, c.expected);
        // The only check that tells a stored zero from a rejected value: both leave 0 in the
        // field, but only the stored one is printed.
        EXPECT_EQ(device().debug().count("IOBase " + std::to_string(c.expected) + "\n"),
                  c.readable ? 1u : 0u);
        EXPECT_EQ(device().debug().contains("IOBase "), c.readable);
    }
}

// The first four bytes of the oversized value spell 0x1000, so a truncating read would make this a
// PCI serial card. Read as missing, it leaves SubSystemID 0, and the numeric "IoBase" therefore
// never reaches CardIoBase.
TEST_F(ReadCardConfigurationTest, OversizedIdentityValueCountsAsMissing) {
    registry().setBinary(kCardKey, "SubSystemID", {0x00, 0x10, 0, 0, 0, 0, 0, 0});
    registry().setDword(kCardKey, "SubVendorID", 0xA000);
    registry().setText(kCardKey, "SysIntr", "this is no number");
    registry().setDword(kCardKey, "irq", 9);
    registry().setDword(kCardKey, "IoBase", 0xD000);
    CardContext card = read();
    EXPECT_EQ(card.SubSystemID, 0u);
    EXPECT_EQ(card.SubVendorID, 0xA000u);
    EXPECT_EQ(card.SysIntr, 0u);
    EXPECT_EQ(card.Irq, 9u) << "a bad value does not stop the values after it";
    EXPECT_FALSE(CardIsPciSerial(&card));
    EXPECT_EQ(card.CardIoBase, 0u);
}

TEST_F(ReadCardConfigurationTest, MissingValuesLeaveZero) {
    registry().createKey(kCardKey);
    CardContext card = read();
    EXPECT_EQ(card.SubSystemID, 0u);
    EXPECT_EQ(card.SubVendorID, 0u);
    EXPECT_EQ(card.SysIntr, 0u);
    EXPECT_EQ(card.Irq, 0u);
    EXPECT_EQ(card.ParallelBase, 0u);
    EXPECT_EQ(text(card.ParallelBaseText), "");
}

struct IsaListCase {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    std::vector<DWORD> values;       // IsaBaseValue[0..3]
    std::vector<std::string> texts;  // IsaBaseText[0..3]
};

// The value is parsed as hex from the whole text, with or without 0x, while the text field keeps
// four characters: "0x3F8" gives 0x3F8 and "0x3F". The walk ends at an empty text, after four
// texts, or where the data runs out.
TEST_F(ReadCardConfigurationTest, IsaListWalkStaysInsideTheData) {
    std::u16string huge(100000, u'1');
    // Places a second text 100001 characters in, so the walk must step over the whole first one to
    // find 2F8. The run of ones fills the 32-bit value as 0x11111111.
    std::u16string hugeList = huge + u'\0' + u"2F8" + u'\0' + u'\0';
    std::vector<std::uint8_t> odd = rawWide(u"3F8");
    odd.push_back('2');  // a trailing half character
    // The explicit lengths keep embedded zeros that a plain literal would cut off. An octal escape
    // takes at most three digits, so "\0002F8" is a zero followed by 2F8, and "3F8\0002F8" has 3 +
    // 1 + 3 = 7 characters. The number 0x3F8 is stored as F8 03 00 00, which reads as the single
    // character U+03F8, CF B8 in UTF-8; it is no hex digit, so the value stays 0.
    const std::vector<IsaListCase> cases = {
        {"four texts",
         reg::kTextList,
         encodeTextList({"0x3F8", "0x2F8", "0x3E8", "0x2E8"}),
         {0x3F8, 0x2F8, 0x3E8, 0x2E8},
         {"0x3F", "0x2F", "0x3E", "0x2E"}},
        {"five texts",
         reg::kTextList,
         encodeTextList({"100", "200", "300", "400", "500"}),
         {0x100, 0x200, 0x300, 0x400},
         {"100", "200", "300", "400"}},
        {"two texts",
         reg::kTextList,
         encodeTextList({"3f8", "2f8"}),
         {0x3F8, 0x2F8, 0, 0},
         {"3f8", "2f8", "", ""}},
        {"no terminator at all",
         reg::kBinary,
         rawWide(u"3F8"),
         {0x3F8, 0, 0, 0},
         {"3F8", "", "", ""}},
        {"last text unterminated",
         reg::kBinary,
         rawWide(std::u16string(u"3F8\0002F8", 7)),
         {0x3F8, 0x2F8, 0, 0},
         {"3F8", "2F8", "", ""}},
        {"odd size", reg::kBinary, odd, {0x3F8, 0, 0, 0}, {"3F8", "", "", ""}},
        {"huge first text",
         reg::kTextList,
         rawWide(hugeList),
         {0x11111111, 0x2F8, 0, 0},
         {"1111", "2F8", "", ""}},
        {"empty text ends the list",
         reg::kTextList,
         rawWide(std::u16string(u"3F8\0\0002F8\0\0", 10)),
         {0x3F8, 0, 0, 0},
         {"3F8", "", "", ""}},
        {"empty first text",
         reg::kTextList,
         rawWide(std::u16string(u"\0003F8\0\0", 6)),
         {0, 0, 0, 0},
         {"", "", "", ""}},
        {"empty list",
         reg::kTextList,
         rawWide(std::u16string(u"\0", 1)),
         {0, 0, 0, 0},
         {"", "", "", ""}},
        {"zero bytes", reg::kBinary, {}, {0, 0, 0, 0}, {"", "", "", ""}},
        {"stored as a number",
         reg::kDword,
         encodeDword(0x3F8),
         {0, 0, 0, 0},
         {"\xCF\xB8", "", "", ""}},
        {"single text value", reg::kText, encodeText("2E8"), {0x2E8, 0, 0, 0}, {"2E8", "", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry().deleteKey(kCardKey);
        device().debug().clear();
        identity(0x3014, 0xA000);
        ioBase(c.type, c.data);
        CardContext card = read();
        // Expected once even for empty or unusable data, since the message marks the chosen mode
        // and not a successful read.
        EXPECT_EQ(device().debug().count("For extracting the ISA IO Baseaddress\n"), 1u);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(card.IsaBaseValue[k], c.values[k]) << "text " << k;
            EXPECT_EQ(text(card.IsaBaseText[k]), c.texts[k]) << "text " << k;
        }
        EXPECT_EQ(card.ParallelBase, 0u);
    }
}

TEST_F(ReadCardConfigurationTest, IsaModeWithoutIoBaseLeavesBasesZero) {
    identity(0x3014, 0xA000);
    CardContext card = read();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(card.IsaBaseValue[k], 0u);
    EXPECT_EQ(device().debug().count("For extracting the ISA IO Baseaddress\n"), 1u);
}

struct ParallelCase {
    const char* what;
    DWORD subSystem;
    DWORD subVendor;
    std::vector<std::string> texts;
    DWORD base;
    std::string text;
};

// A second text is ignored: {"378", "778"} gives 0x378. The foreign-vendor case with subsystem
// 0x1000 shows that half a match is not enough for the numeric mode.
TEST_F(ReadCardConfigurationTest, OtherModesTakeTheFirstTextOnly) {
    const std::vector<ParallelCase> cases = {
        {"PCI parallel", 0x2000, 0xA000, {"378", "778"}, 0x378, "378"},
        {"no mode, PCI serial identity of another vendor",
         0x1000,
         0xA001,
         {"0xD000"},
         0xD000,
         "0xD0"},
        {"no identity", 0, 0, {"0x278"}, 0x278, "0x27"},
        {"ISA identity of another vendor", 0x3014, 0, {"3F8", "2F8"}, 0x3F8, "3F8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        registry().deleteKey(kCardKey);
        device().debug().clear();
        // With both numbers zero the identity values are left out altogether, so that case covers
        // missing values and not stored zeros.
        if (c.subSystem || c.subVendor) identity(c.subSystem, c.subVendor);
        registry().setTextList(kCardKey, "IoBase", c.texts);
        CardContext card = read();
        EXPECT_EQ(card.ParallelBase, c.base);
        EXPECT_EQ(text(card.ParallelBaseText), c.text);
        EXPECT_EQ(card.IsaBaseValue[0], 0u);
        EXPECT_EQ(card.CardIoBase, 0u);
        EXPECT_FALSE(device().debug().contains("For extracting"));
    }
}

TEST_F(ReadCardConfigurationTest, ListBufferThatCannotBeAllocatedCountsAsMissing) {
    identity(0x3014, 0xA000);
    registry().setTextList(kCardKey, "IoBase", {"3F8"});
    // Armed after the registry is filled, right before the read. The outcome must equal a missing
    // "IoBase": zero value, empty text and no change in the block count.
    device().memory().failNth(1);
    CardContext card = read();
    EXPECT_EQ(card.IsaBaseValue[0], 0u);
    EXPECT_EQ(text(card.IsaBaseText[0]), "");
}

}  // namespace
