// The registry value-table helper in write and read mode, against the simulated registry.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "card/reg_value_table.h"
#include "sim/registry.h"
#include "sim/wide.h"
#include "tests/support/device_fixture.h"

namespace {

using zan::sim::encodeDword;
using zan::sim::encodeText;
using zan::sim::encodeTextList;
using zan::sim::toWide;
using zan::sim::wptr;
namespace reg = zan::sim::reg;

// Runs RegValueTableIo over small tables of rows and compares the outcome with the simulated
// registry. A table ends at a row with a null name. Write tests look up the stored values
// directly, while read tests seed the registry first and then inspect the buffers and the Type and
// Size written back into the rows. The calls go through run(), which executes the helper on a
// simulated thread and also checks for open keys. The result is 1 for success and 0 for failure,
// and rows handled before a failure keep their effect.
const char* const kKey = "Drivers\\BuiltIn\\TableTest";

class RegValueTableIoTest : public zan::test::DeviceTest {
  protected:
    zan::sim::Registry& registry() { return device().registry(); }

    // Runs the helper on a simulated thread and checks it left no key open.
    int run(const char* path, RegValueEntry* rows, DWORD mode, DWORD overwrite) {
        // Neither 0 nor 1, so a helper that never returned cannot pass for a success or a failure.
        int result = -1;
        // Declared outside the lambda so the characters outlive the call. A null path is handed on
        // as null, not as this empty string.
        std::u16string widePath = path ? toWide(path) : u"";
        runThread([&] {
            result = RegValueTableIo(path ? wptr(widePath) : nullptr, rows, mode, overwrite);
        });
        EXPECT_EQ(registry().openHandles(), 0u) << "a key was left open";
        return result;
    }
};

// Wide literals of the driver's kind, as writable data references.
void* text(const wchar_t* literal) {
    // Row data is a plain void pointer, so const has to go. This holds only for write mode, which
    // reads the data; a literal must not serve as a read buffer, because changing it is undefined
    // behaviour.
    return const_cast<wchar_t*>(literal);
}

// The rows carry Size 0, so the helper has to work out the sizes from type and content.
// "Unimodem.dll" is 12 characters plus terminator, 13 * 2 = 26 bytes. The list holds A, 0, B, C, 0
// and the literal's own 0, 6 * 2 = 12 bytes.
TEST_F(RegValueTableIoTest, WritesEveryTypeWithItsSize) {
    DWORD number = 0x12345678;
    const wchar_t list[] = L"A\0BC\0";  // A, BC and the closing empty text
    RegValueEntry rows[] = {
        {L"Text", REG_SZ, 0, text(L"Unimodem.dll")},
        {L"Number", REG_DWORD, 0, &number},
        {L"List", REG_MULTI_SZ, 0, text(list)},
        {L"Empty", REG_SZ, 0, text(L"")},
        {nullptr, 0, 0, nullptr},
    };
    ASSERT_EQ(run(kKey, rows, REG_TABLE_WRITE, 1), 1);

    auto textValue = registry().getValue(kKey, "Text");
    ASSERT_TRUE(textValue);
    EXPECT_EQ(textValue->type, reg::kText);
    EXPECT_EQ(textValue->data, encodeText("Unimodem.dll"));
    EXPECT_EQ(textValue->data.size(), 26u);

    auto numberValue = registry().getValue(kKey, "Number");
    ASSERT_TRUE(numberValue);
    EXPECT_EQ(numberValue->type, reg::kDword);
    EXPECT_EQ(numberValue->data, encodeDword(0x12345678));

    auto listValue = registry().getValue(kKey, "List");
    ASSERT_TRUE(listValue);
    EXPECT_EQ(listValue->type, reg::kTextList);
    EXPECT_EQ(listValue->data.size(), 12u);
    EXPECT_EQ(listValue->data, encodeTextList({"A", "BC"}));

    auto emptyValue = registry().getValue(kKey, "Empty");
    ASSERT_TRUE(emptyValue);
    EXPECT_EQ(emptyValue->data.size(), 2u);
}

// The literal holds two zero characters, but the first is already the closing empty text, so 2
// bytes are stored and not 4.
TEST_F(RegValueTableIoTest, EmptyListIsWrittenAsItsClosingText) {
    const wchar_t list[] = L"\0";
    RegValueEntry rows[] = {{L"List", REG_MULTI_SZ, 0, text(list)}, {nullptr, 0, 0, nullptr}};
    ASSERT_EQ(run(kKey, rows, REG_TABLE_WRITE, 1), 1);
    auto value = registry().getValue(kKey, "List");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data.size(), 2u);
}

// The three calls build on each other: the failed read must not create the key, the write then
// does so without any row, and only after that does the same read succeed.
TEST_F(RegValueTableIoTest, TableWithNoRowsCreatesTheKeyOnlyWhenWriting) {
    RegValueEntry rows[] = {{nullptr, 0, 0, nullptr}};
    EXPECT_EQ(run(kKey, rows, REG_TABLE_READ, 0), 0) << "reading a missing key";
    EXPECT_FALSE(registry().keyExists(kKey));

    EXPECT_EQ(run(kKey, rows, REG_TABLE_WRITE, 1), 1);
    EXPECT_TRUE(registry().keyExists(kKey));
    EXPECT_TRUE(registry().values(kKey).empty());

    EXPECT_EQ(run(kKey, rows, REG_TABLE_READ, 0), 1) << "reading an existing key";
}

// The test for an existing key covers the table as a whole, not single values: even "New", which
// is absent, is not added. Skipping still counts as success and returns 1.
TEST_F(RegValueTableIoTest, OverwriteZeroLeavesAnExistingKeyUntouched) {
    registry().setDword(kKey, "Number", 7);
    DWORD number = 99;
    RegValueEntry rows[] = {
        {L"Number", REG_DWORD, 0, &number},
        {L"New", REG_SZ, 0, text(L"x")},
        {nullptr, 0, 0, nullptr},
    };
    EXPECT_EQ(run(kKey, rows, REG_TABLE_WRITE, 0), 1);
    EXPECT_EQ(registry().getDword(kKey, "Number"), 7u);
    EXPECT_FALSE(registry().valueExists(kKey, "New"));

    // A key that does not exist yet is written even with overwrite 0.
    const char* other = "Drivers\\BuiltIn\\TableTest2";
    EXPECT_EQ(run(other, rows, REG_TABLE_WRITE, 0), 1);
    EXPECT_EQ(registry().getDword(other, "Number"), 99u);
    EXPECT_EQ(registry().getText(other, "New"), "x");
}

// "Index" is not in the table and must survive, so overwriting may not delete and recreate the
// key.
TEST_F(RegValueTableIoTest, OverwriteOneRewritesTableValuesAndKeepsTheOthers) {
    registry().setDword(kKey, "Number", 7);
    registry().setText(kKey, "Index", "3");
    DWORD number = 99;
    RegValueEntry rows[] = {{L"Number", REG_DWORD, 0, &number}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(run(kKey, rows, REG_TABLE_WRITE, 1), 1);
    EXPECT_EQ(registry().getDword(kKey, "Number"), 99u);
    EXPECT_EQ(registry().getText(kKey, "Index"), "3");
}

struct BadRowCase {
    const char* what;
    DWORD type;
    bool nullData;
};

// There is no rollback: the call returns 0, the row before the bad one stays stored and the row
// after it is never reached.
TEST_F(RegValueTableIoTest, BadRowStopsTheWriteWithRowsBeforeItWritten) {
    const std::vector<BadRowCase> cases = {
        {"binary row", REG_BINARY, false}, {"unknown type", 0, false},
        {"null text", REG_SZ, true},       {"null number", REG_DWORD, true},
        {"null list", REG_MULTI_SZ, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the "Before" value of the previous case, which would otherwise satisfy the check
        // below even if nothing had been written.
        registry().deleteKey(kKey);
        DWORD before = 1, after = 3;
        BYTE binary[4] = {1, 2, 3, 4};
        // The cases with data point at four valid bytes, so those rows can only be refused because
        // of their type.
        RegValueEntry rows[] = {
            {L"Before", REG_DWORD, 0, &before},
            {L"Bad", c.type, 0, c.nullData ? nullptr : static_cast<void*>(binary)},
            {L"After", REG_DWORD, 0, &after},
            {nullptr, 0, 0, nullptr},
        };
        EXPECT_EQ(run(kKey, rows, REG_TABLE_WRITE, 1), 0);
        EXPECT_EQ(registry().getDword(kKey, "Before"), 1u);
        EXPECT_FALSE(registry().valueExists(kKey, "Bad"));
        EXPECT_FALSE(registry().valueExists(kKey, "After"));
    }
}

TEST_F(RegValueTableIoTest, NullPathOrRowsFailsAndTouchesNothing) {
    RegValueEntry rows[] = {{nullptr, 0, 0, nullptr}};
    EXPECT_EQ(run(nullptr, rows, REG_TABLE_WRITE, 1), 0);
    EXPECT_EQ(run(kKey, nullptr, REG_TABLE_WRITE, 1), 0);
    EXPECT_EQ(run(kKey, nullptr, REG_TABLE_READ, 0), 0);
    // Also shows that null rows are noticed before the write creates the key.
    EXPECT_FALSE(registry().keyExists(kKey));
}

// Size goes in as the buffer's capacity and comes back as the stored byte count: "COM3:" is 5
// characters plus terminator, 12 bytes. Type starts at 0 and is filled in from the registry.
TEST_F(RegValueTableIoTest, ReadsValuesWithTheirStoredTypeAndSize) {
    registry().setDword(kKey, "ClientInfo", 0xCAFEF00D);
    registry().setText(kKey, "Name", "COM3:");
    DWORD client = 0;
    wchar_t name[16] = {};
    RegValueEntry rows[] = {
        {L"ClientInfo", 0, sizeof(client), &client},
        {L"Name", 0, sizeof(name), name},
        {nullptr, 0, 0, nullptr},
    };
    // Any mode other than 1 reads.
    for (DWORD mode : {DWORD(REG_TABLE_READ), DWORD(2)}) {
        client = 0;
        // The previous pass left 12 here. The capacity must be set again before a table is reused,
        // or the helper would be told of a smaller buffer than there is.
        rows[1].Size = sizeof(name);
        ASSERT_EQ(run(kKey, rows, mode, 1), 1);
        EXPECT_EQ(client, 0xCAFEF00Du);
        EXPECT_EQ(rows[0].Type, DWORD(REG_DWORD));
        EXPECT_EQ(rows[0].Size, 4u);
        EXPECT_EQ(zan::sim::toUtf8(name), "COM3:");
        EXPECT_EQ(rows[1].Type, DWORD(REG_SZ));
        EXPECT_EQ(rows[1].Size, 12u);
    }
}

// Three ways to fail: a missing value, 8 stored bytes for a 4-byte buffer, and a missing key. The
// last must not create the key as a write would.
TEST_F(RegValueTableIoTest, ReadStopsAtAMissingOrTooLargeValue) {
    registry().setDword(kKey, "First", 1);
    registry().setBinary(kKey, "Long", {1, 2, 3, 4, 5, 6, 7, 8});
    DWORD first = 0, longValue = 0, last = 0;
    RegValueEntry missing[] = {
        {L"First", 0, 4, &first},
        {L"Missing", 0, 4, &last},
        {nullptr, 0, 0, nullptr},
    };
    EXPECT_EQ(run(kKey, missing, REG_TABLE_READ, 0), 0);
    EXPECT_EQ(first, 1u) << "the row before the failing one is read";

    RegValueEntry tooLarge[] = {{L"Long", 0, 4, &longValue}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(run(kKey, tooLarge, REG_TABLE_READ, 0), 0);
    EXPECT_EQ(longValue, 0u) << "nothing is copied into a buffer that is too small";

    RegValueEntry ofMissingKey[] = {{L"First", 0, 4, &first}, {nullptr, 0, 0, nullptr}};
    EXPECT_EQ(run("Drivers\\BuiltIn\\Nowhere", ofMissingKey, REG_TABLE_READ, 0), 0);
    EXPECT_FALSE(registry().keyExists("Drivers\\BuiltIn\\Nowhere"));
}

}  // namespace
