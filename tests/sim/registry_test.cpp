// The simulated registry: typed values, case-insensitive names, key handles with Win32 results
// (also for bad handles and short buffers), device keys, window information and the .reg text.
#include "sim/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/wide.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

using test::DeviceTest;

// Wide literals for the platform calls (WCHAR is 16-bit; u"" gives the same units).
const WCHAR* W(const char16_t* s) {
    // Only the pointer type changes and nothing is copied, so the result is good for as long as
    // the literal passed in, which for a string literal is the whole run.
    return reinterpret_cast<const WCHAR*>(s);
}

// The tests prepare and check state through the C++ API in the test body and make the platform
// calls inside runThread(), which runs them on a simulated thread. Both ways reach the same
// registry, so a change made through one is visible through the other.
class RegistryTest : public DeviceTest {
  protected:
    Registry& registry() { return device().registry(); }
};

// ---------------------------------------------------------------------------------------------
// C++ API
// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, TypedValuesReadBackOnlyAsTheirOwnType) {
    registry().setText("A\\B", "Text", "hello");
    registry().setDword("A\\B", "Number", 0xDEADBEEF);
    registry().setTextList("A\\B", "List", {"3F8", "2F8"});
    registry().setBinary("A\\B", "Blob", {1, 2, 0xFF});

    EXPECT_EQ(registry().getText("A\\B", "Text"), "hello");
    EXPECT_EQ(registry().getDword("A\\B", "Number"), 0xDEADBEEFu);
    EXPECT_EQ(registry().getTextList("A\\B", "List"), (std::vector<std::string>{"3F8", "2F8"}));
    EXPECT_EQ(registry().getBinary("A\\B", "Blob"), (std::vector<std::uint8_t>{1, 2, 0xFF}));

    // Asking for another type gives no value instead of a conversion. A missing value and a
    // missing key look the same to the caller.
    EXPECT_FALSE(registry().getDword("A\\B", "Text"));
    EXPECT_FALSE(registry().getText("A\\B", "Number"));
    EXPECT_FALSE(registry().getText("A\\B", "Missing"));
    EXPECT_FALSE(registry().getText("A\\C", "Text"));

    // The stored encodings are what the driver reads through the platform calls.
    EXPECT_EQ(registry().getValue("A\\B", "Text")->data, encodeText("hello"));
    // Five characters and the terminator make 6 units of 2 bytes, so 12 bytes.
    EXPECT_EQ(registry().getValue("A\\B", "Text")->data.size(), 12u);
    // Each text takes 3 characters and its zero, 4 units; one more zero closes the list. That is 9
    // units, or 18 bytes.
    EXPECT_EQ(registry().getValue("A\\B", "List")->data.size(), (4u + 4u + 1u) * 2u);
    EXPECT_EQ(registry().getValue("A\\B", "List")->type, reg::kTextList);
}

TEST_F(RegistryTest, NamesMatchInAnyCaseAndKeepTheirFirstSpelling) {
    registry().setText("Drivers\\Active\\01", "Name", "COM1:");
    EXPECT_TRUE(registry().keyExists("DRIVERS\\active\\01"));
    EXPECT_EQ(registry().getText("drivers\\ACTIVE\\01", "nAmE"), "COM1:");

    registry().setText("DRIVERS\\ACTIVE\\01", "NAME", "COM2:");  // same key, same value
    // A lookup that minded case would have made a second key, "ACTIVE", and it would show up here.
    EXPECT_EQ(registry().subkeys("Drivers"), (std::vector<std::string>{"Active"}));
    auto values = registry().values("Drivers\\Active\\01");
    ASSERT_EQ(values.size(), 1u);
    // The second setText replaced the data but not the stored name, which keeps the spelling of
    // the call that created it.
    EXPECT_EQ(values[0].name, "Name");
    EXPECT_EQ(decodeText(values[0].data), "COM2:");
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeSubtree) {
    registry().setDword("Top\\Mid\\Leaf", "x", 1);
    registry().setDword("Top\\Other", "y", 2);
    // Deleting goes through the same case-insensitive lookup as reading, so the lower-case path
    // reaches "Top\Mid".
    EXPECT_TRUE(registry().deleteKey("top\\mid"));
    EXPECT_FALSE(registry().keyExists("Top\\Mid\\Leaf"));
    EXPECT_FALSE(registry().keyExists("Top\\Mid"));
    EXPECT_EQ(registry().subkeys("Top"), (std::vector<std::string>{"Other"}));
    // The key is already gone, so the second call reports that it removed nothing.
    EXPECT_FALSE(registry().deleteKey("Top\\Mid"));
    EXPECT_FALSE(registry().deleteKey(""));  // the root stays
}

// Removals leave the rest in creation order, also once enough of them have been squeezed out;
// a name removed and made again goes to the end.
TEST_F(RegistryTest, RemovalsKeepTheRestInCreationOrder) {
    std::vector<std::string> kept;
    for (int i = 0; i < 40; ++i) {
        std::string name = "K" + std::to_string(i);
        registry().createKey("Top\\" + name);
        registry().setDword("Values", name, i);
    }
    for (int i = 0; i < 40; ++i) {
        std::string name = "K" + std::to_string(i);
        // Keeps K3, K7 and so on up to K39, which is 10 of 40. The other 30 are removed, from the
        // subkeys of "Top" and from the values of "Values" alike.
        if (i % 4 == 3) {
            kept.push_back(name);
            continue;
        }
        // The names are given in another case than at creation, so lookup by name has to go on
        // working while entries disappear around it.
        EXPECT_TRUE(registry().deleteKey("top\\" + name));
        EXPECT_TRUE(registry().deleteValue("values", "k" + std::to_string(i)));
    }
    // K0 was among the removed names. Created again, it must come after K39 and not return to its
    // old first place, hence the push_back below.
    registry().createKey("Top\\K0");
    registry().setDword("Values", "K0", 0);
    kept.push_back("K0");
    EXPECT_EQ(registry().subkeys("Top"), kept);
    std::vector<std::string> valueNames;
    for (const RegistryValue& v : registry().values("Values")) valueNames.push_back(v.name);
    EXPECT_EQ(valueNames, kept);
    // The data must still belong to its name after the removals: K39 was stored with the number
    // 39.
    EXPECT_EQ(registry().getDword("Values", "K39"), 39u);
    EXPECT_FALSE(registry().valueExists("Values", "K1"));
    runThread([&] {
        REGKEY key = 0;
        // An ASSERT inside the lambda returns from the lambda and not from the test, so the checks
        // after runThread() would still run.
        ASSERT_EQ(KeyOpen(W(u"Top"), &key), 0);
        WCHAR name[16];
        DWORD length = 16;
        // Indexes count the remaining subkeys without gaps. They now run K3, K7 and so on, so
        // index 1 is K7 although it was created eighth.
        ASSERT_EQ(KeyEnumSubkey(key, 1, name, &length), 0);
        EXPECT_EQ(toUtf8(name), "K7");
        length = 16;
        // kept.size() is 11, one past the last valid index 10. The result 259 marks the end of the
        // enumeration.
        EXPECT_EQ(KeyEnumSubkey(key, static_cast<DWORD>(kept.size()), name, &length), 259);
        KeyClose(key);
    });
}

// A board's registry fills in time proportional to its size: each value and key is found by
// its name with about one comparison, however many its key already holds. (A list searched
// from the front would make 20 000 values in one key some 200 million comparisons.)
TEST_F(RegistryTest, LoadingManyValuesOrKeysComparesNamesAboutOncePerEntry) {
    constexpr std::uint64_t kEntries = 20000;
    std::string manyValues = "[HKEY_LOCAL_MACHINE\\Many\\Values]\n";
    std::string manyKeys;
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        manyValues += "\"Value" + std::to_string(i) + "\"=dword:1\n";
        // The two texts load the two kinds of entry separately: one key holding 20 000 values,
        // then 20 000 sibling keys with one value each.
        manyKeys += "[HKEY_LOCAL_MACHINE\\Many\\Keys\\Key" + std::to_string(i) + "]\n\"V\"=\"x\"\n";
    }
    for (const std::string* text : {&manyValues, &manyKeys}) {
        // The counter keeps running over the registry's life, so the cost of one load is the
        // difference of two readings.
        const std::uint64_t before = registry().nameComparisons();
        registry().loadReg(*text);
        const std::uint64_t made = registry().nameComparisons() - before;
        // The lower bound also proves that comparisons are being counted; a counter stuck at zero
        // would pass the upper bound alone.
        EXPECT_GT(made, kEntries);  // every entry finds its key by name
        // The limit is 160 000 comparisons. It leaves room for several lookups per entry but lies
        // far below what a search from the front would need.
        EXPECT_LT(made, 8 * kEntries);
    }
    EXPECT_EQ(registry().values("Many\\Values").size(), kEntries);
    EXPECT_EQ(registry().subkeys("Many\\Keys").size(), kEntries);
    EXPECT_EQ(registry().getText("many\\keys\\KEY19999", "v"), "x");
}

TEST_F(RegistryTest, PathsAcceptOneTrailingBackslashButNoEmptyComponent) {
    registry().createKey("Drivers\\Active");
    EXPECT_TRUE(registry().keyExists("Drivers\\Active\\"));
    // A doubled or a leading backslash makes an empty component. Queries answer such a path with
    // false, while the calls that would create a key throw.
    EXPECT_FALSE(registry().keyExists("Drivers\\\\Active"));
    EXPECT_FALSE(registry().keyExists("\\Drivers"));
    EXPECT_THROW(registry().setDword("A\\\\B", "x", 1), std::invalid_argument);

    // As deep as the platform allows, and no deeper.
    std::string deepest = "D";
    // The string starts with one component, so counting from 1 ends with exactly kMaxKeyDepth of
    // them.
    for (std::size_t i = 1; i < reg::kMaxKeyDepth; ++i) deepest += "\\D";
    registry().setDword(deepest, "x", 1);
    EXPECT_EQ(registry().getDword(deepest, "x"), 1u);
    EXPECT_THROW(registry().createKey(deepest + "\\D"), std::invalid_argument);
    // The depth limit holds for section headers too, so a .reg text cannot build a key that
    // createKey() would refuse.
    EXPECT_THROW(registry().loadReg("[HKEY_LOCAL_MACHINE\\" + deepest + "\\D]\n"),
                 std::invalid_argument);
    runThread([&] {
        REGKEY key = 0;
        DWORD disposition = 0;
        // The wide string needs a name of its own because KeyCreate gets a bare pointer into it.
        std::u16string tooDeep = toWide(deepest + "\\D");
        // The platform call reports the excess depth as the result 87 where the C++ API throws.
        EXPECT_EQ(KeyCreate(reinterpret_cast<const WCHAR*>(tooDeep.c_str()), &key, &disposition),
                  87);
    });
}

// ---------------------------------------------------------------------------------------------
// Handle API through the platform calls
// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, KeyCreateReportsNewThenExistingAndMakesParents) {
    runThread([&] {
        REGKEY key = 0;
        DWORD disposition = 0;
        EXPECT_EQ(KeyCreate(W(u"Drivers\\BuiltIn\\Port1"), &key, &disposition), 0);
        // Disposition 1 means the key was created, 2 that it already existed. The second call
        // differs in case only, so it must find the first key.
        EXPECT_EQ(disposition, 1u);
        EXPECT_EQ(KeyClose(key), 0);
        EXPECT_EQ(KeyCreate(W(u"drivers\\builtin\\PORT1"), &key, &disposition), 0);
        EXPECT_EQ(disposition, 2u);
        EXPECT_EQ(KeyClose(key), 0);
    });
    EXPECT_EQ(registry().subkeys("Drivers\\BuiltIn"), (std::vector<std::string>{"Port1"}));
    // Both handles were closed, so the count of open handles must be back at zero.
    EXPECT_EQ(registry().openHandles(), 0u);
}

TEST_F(RegistryTest, KeyOpenOfAMissingKeyGivesNotFoundAndNoHandle) {
    runThread([&] {
        // The variable starts with a non-null value so that the null checked below must have been
        // written by the failing KeyOpen.
        REGKEY key = reinterpret_cast<REGKEY>(0x1234);
        EXPECT_EQ(KeyOpen(W(u"Nowhere\\Key"), &key), 2);
        EXPECT_EQ(key, nullptr);
        // A null or malformed path is a bad argument and gives 87. A well-formed path that leads
        // nowhere gives 2, as above.
        EXPECT_EQ(KeyOpen(nullptr, &key), 87);
        EXPECT_EQ(KeyOpen(W(u"A\\\\B"), &key), 87);
    });
}

TEST_F(RegistryTest, QueryValueReportsSizeAndRefusesShortBuffers) {
    registry().setText("K", "Name", "COM2:");  // 12 bytes
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"K"), &key), 0);
        DWORD type = 0;
        // The size works in both directions: it brings in the room in the buffer, in bytes, and
        // takes back the size of the value. It therefore has to be set again before each call that
        // passes a buffer.
        DWORD size = 0;
        // No buffer: the size only.
        EXPECT_EQ(KeyQueryValue(key, W(u"name"), &type, nullptr, &size), 0);
        EXPECT_EQ(type, 1u);
        EXPECT_EQ(size, 12u);
        // One byte short: 234 with the needed size, buffer untouched.
        BYTE buffer[16];
        // The fill pattern makes bytes the call did not write recognisable, both after the refused
        // call and behind the value after the successful one.
        std::memset(buffer, 0xAA, sizeof buffer);
        size = 11;
        EXPECT_EQ(KeyQueryValue(key, W(u"Name"), &type, buffer, &size), 234);
        EXPECT_EQ(size, 12u);
        EXPECT_EQ(buffer[0], 0xAA);
        // Exact size.
        size = 12;
        EXPECT_EQ(KeyQueryValue(key, W(u"Name"), &type, buffer, &size), 0);
        EXPECT_EQ(size, 12u);
        EXPECT_EQ(toUtf8(reinterpret_cast<const WCHAR*>(buffer)), "COM2:");
        // The value fills bytes 0 to 11, so byte 12 is the first one that must keep its fill.
        EXPECT_EQ(buffer[12], 0xAA) << "wrote past the value";
        // Type pointer may be null; size pointer may not.
        size = sizeof buffer;
        EXPECT_EQ(KeyQueryValue(key, W(u"Name"), nullptr, buffer, &size), 0);
        EXPECT_EQ(KeyQueryValue(key, W(u"Name"), &type, buffer, nullptr), 87);
        EXPECT_EQ(KeyQueryValue(key, W(u"Missing"), &type, buffer, &size), 2);
        KeyClose(key);
    });
}

TEST_F(RegistryTest, SetValueWithUnreadableDataFailsAndKeepsTheOldValue) {
    registry().setDword("K", "IoBase", 0x3F8);
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"K"), &key), 0);
        // A null pointer with a length of 4 promises data that cannot be read. The call must fail
        // before it touches the stored value, which is checked after the thread ends.
        EXPECT_EQ(KeySetValue(key, W(u"IoBase"), REG_DWORD, nullptr, 4), 87);
        DWORD value = 0x2F8;
        EXPECT_EQ(KeySetValue(key, W(u"Other"), REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 0);
        // With length 0 there is nothing to read, so a null pointer is accepted and an empty value
        // is stored.
        EXPECT_EQ(KeySetValue(key, W(u"Empty"), REG_BINARY, nullptr, 0), 0);
        KeyClose(key);
    });
    EXPECT_EQ(registry().getDword("K", "IoBase"), 0x3F8u);
    EXPECT_EQ(registry().getDword("K", "Other"), 0x2F8u);
    EXPECT_EQ(registry().getBinary("K", "Empty"), std::vector<std::uint8_t>{});
}

TEST_F(RegistryTest, DeleteValueRemovesOnceThenGivesNotFound) {
    registry().setText("Printers\\Ports", "Port1", "LPT1:");
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"Printers\\Ports"), &key), 0);
        // The name matches in any case here as well. The repeat with the original spelling then
        // finds nothing and gives 2.
        EXPECT_EQ(KeyDeleteValue(key, W(u"PORT1")), 0);
        EXPECT_EQ(KeyDeleteValue(key, W(u"Port1")), 2);
        KeyClose(key);
    });
    EXPECT_FALSE(registry().valueExists("Printers\\Ports", "Port1"));
}

TEST_F(RegistryTest, EnumSubkeyListsInCreationOrderAndChecksTheBuffer) {
    // The names are created out of sorted order, so a listing sorted by name would give 02 before
    // 07 and fail the comparison.
    for (const char* name : {"07", "02", "LongerName"})
        registry().createKey(std::string("Drivers\\Active\\") + name);
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"Drivers\\Active\\"), &key), 0);
        WCHAR name[50];
        std::vector<std::string> seen;
        DWORD i = 0;
        for (;; ++i) {
            // The length brings in the room in characters, including the terminator, and takes
            // back the length without it. It must be reset on each round, or the next name would
            // be offered only the length of the last one.
            DWORD length = 50;
            LONG r = KeyEnumSubkey(key, i, name, &length);
            // The end of the list is tested before the ASSERT, since 259 is the expected way out
            // of this loop and not a failure.
            if (r == 259) break;
            ASSERT_EQ(r, 0);
            EXPECT_EQ(length, TextLength(name));
            seen.push_back(toUtf8(name));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"07", "02", "LongerName"}));
        // Index 99 lies past the end, but the missing length pointer is reported first: 87 and not
        // 259.
        EXPECT_EQ(KeyEnumSubkey(key, 99, name, nullptr), 87);

        // "LongerName" has 10 characters: room for 10 is too short (no terminator), 11 fits.
        WCHAR small[11];
        // The marker shows whether the refused call below wrote part of the name.
        for (WCHAR& c : small) c = L'#';
        DWORD length = 10;
        EXPECT_EQ(KeyEnumSubkey(key, 2, small, &length), 234);
        EXPECT_EQ(length, 10u);
        EXPECT_EQ(small[0], L'#') << "a name that does not fit must not be written";
        length = 11;
        EXPECT_EQ(KeyEnumSubkey(key, 2, small, &length), 0);
        EXPECT_EQ(toUtf8(small), "LongerName");
        KeyClose(key);
    });
}

// Every call on a handle that was never issued, was closed, or is null gives 6.
TEST_F(RegistryTest, EveryCallOnABadHandleGivesInvalidHandle) {
    // The KeySetValue calls below try to write 0, so the 1 stored here shows at the end whether
    // one of them got through.
    registry().setDword("K", "x", 1);
    runThread([&] {
        REGKEY closed = 0;
        ASSERT_EQ(KeyOpen(W(u"K"), &closed), 0);
        ASSERT_EQ(KeyClose(closed), 0);
        // Besides null and two made-up numbers, the list has a handle that was once valid. No key
        // is opened inside the loop, so its number cannot be issued again meanwhile.
        const REGKEY bad[] = {closed, nullptr, reinterpret_cast<REGKEY>(0xDEADBEEF),
                              reinterpret_cast<REGKEY>(1)};
        for (REGKEY key : bad) {
            // No SCOPED_TRACE here: gtest's trace stack is per real thread.
            const auto which = reinterpret_cast<std::uintptr_t>(key);
            DWORD type = 0, size = 4, value = 0, length = 8;
            WCHAR name[8];
            WindowInfo info;
            std::memset(&info, 0, sizeof info);
            // The record gets its proper size so that the handle is the only thing wrong; a wrong
            // size has a result of its own, 87.
            info.cbSize = sizeof info;
            EXPECT_EQ(KeyQueryValue(key, W(u"x"), &type, reinterpret_cast<BYTE*>(&value), &size), 6)
                << which;
            EXPECT_EQ(KeySetValue(key, W(u"x"), REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 6)
                << which;
            EXPECT_EQ(KeyDeleteValue(key, W(u"x")), 6) << which;
            EXPECT_EQ(KeyEnumSubkey(key, 0, name, &length), 6) << which;
            EXPECT_EQ(ReadWindowInfo(key, &info), 6) << which;
            // Closing a handle twice is therefore reported as an error and does no harm to other
            // state.
            EXPECT_EQ(KeyClose(key), 6) << which;
        }
    });
    EXPECT_EQ(registry().getDword("K", "x"), 1u);
}

TEST_F(RegistryTest, HandleOnADeletedKeyStopsWorking) {
    registry().setDword("Gone\\Key", "x", 1);
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"Gone\\Key"), &key), 0);
        // Deleting the parent takes the open key with it. The handle stays issued: using it gives
        // 1018, not the 6 of a bad handle, and it can still be closed normally.
        registry().deleteKey("Gone");
        DWORD value = 2;
        EXPECT_EQ(KeySetValue(key, W(u"x"), REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), 1018);
        EXPECT_EQ(KeyClose(key), 0);
    });
    // The refused KeySetValue must not have brought the key back.
    EXPECT_FALSE(registry().keyExists("Gone\\Key"));
}

TEST_F(RegistryTest, EachRegistryCallCostsOneCallInVirtualTime) {
    registry().setDword("K", "x", 1);
    Nanos before = 0, after = 0;
    runThread([&] {
        // Both clock readings are taken on the simulated thread, with nothing but the three
        // registry calls between them. The setup through the C++ API lies outside the measured
        // span.
        before = kernel().now();
        REGKEY key = 0;
        DWORD size = 0;
        KeyOpen(W(u"K"), &key);
        KeyQueryValue(key, W(u"x"), nullptr, nullptr, &size);
        KeyClose(key);
        after = kernel().now();
    });
    EXPECT_EQ(after - before, 3 * kernel().timing().callCost);
}

// ---------------------------------------------------------------------------------------------
// Device keys and window information
// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, OpenDeviceKeyFollowsTheActiveKeysKeyValue) {
    registry().setText("Drivers\\Active\\05", "Key", "Drivers\\BuiltIn\\Card");
    registry().setDword("Drivers\\BuiltIn\\Card", "SysIntr", 16);
    registry().setText("Drivers\\Active\\06", "Key", "Drivers\\BuiltIn\\Missing");
    registry().createKey("Drivers\\Active\\07");
    runThread([&] {
        // The call reads the "Key" text of the active key and opens the key it names. SysIntr is
        // stored only under the Card key, so reading it proves where the handle leads.
        REGKEY key = OpenDeviceKey(W(u"Drivers\\Active\\05"));
        ASSERT_NE(key, nullptr);
        DWORD value = 0, size = 4;
        EXPECT_EQ(
            KeyQueryValue(key, W(u"SysIntr"), nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
        EXPECT_EQ(value, 16u);
        KeyClose(key);
        EXPECT_EQ(OpenDeviceKey(W(u"Drivers\\Active\\06")), nullptr);  // its key is missing
        EXPECT_EQ(OpenDeviceKey(W(u"Drivers\\Active\\07")), nullptr);  // no "Key"
        EXPECT_EQ(OpenDeviceKey(W(u"Drivers\\Active\\99")), nullptr);
        EXPECT_EQ(OpenDeviceKey(nullptr), nullptr);
    });
    // The successful handle was closed, and the failing calls must not leave behind any key they
    // opened on the way.
    EXPECT_EQ(registry().openHandles(), 0u);
}

// One row of the ReadWindowInfo table: a label for the failure trace, a function that fills the
// device key, the expected result and the expected windows. The windows are compared only when the
// result is 0.
struct WindowCase {
    const char* what;
    std::function<void(Registry&)> values;
    LONG result;
    std::vector<std::pair<DWORD, DWORD>> windows;  // base, length
};

TEST_F(RegistryTest, ReadWindowInfoTakesWindowsFromIoBaseAndIoLen) {
    const std::string path = "Drivers\\BuiltIn\\Dev";
    // The functions capture path by reference, so it has to be declared before the table and
    // outlive it.
    const std::vector<WindowCase> cases = {
        {"dword base and length",
         [&](Registry& r) {
             r.setDword(path, "IoBase", 0x378);
             r.setDword(path, "IoLen", 8);
         },
         0,
         {{0x378, 8}}},
        {"dword base, no length",
         [&](Registry& r) { r.setDword(path, "IoBase", 0xD000); },
         0,
         {{0xD000, 0}}},
        {"list of four texts, one length for all",
         [&](Registry& r) {
             // The texts are read as hexadecimal, with or without 0x and in either case. A single
             // dword IoLen applies to every window.
             r.setTextList(path, "IoBase", {"3F8", "0x2F8", "3e8", "2E8"});
             r.setDword(path, "IoLen", 8);
         },
         0,
         {{0x3F8, 8}, {0x2F8, 8}, {0x3E8, 8}, {0x2E8, 8}}},
        {"list of lengths per window",
         [&](Registry& r) {
             // A list of lengths is matched to the bases by position. The second base has no
             // partner and gets length 0, unlike with a dword length, which would cover both.
             r.setTextList(path, "IoBase", {"378", "778"});
             r.setTextList(path, "IoLen", {"8"});
         },
         0,
         {{0x378, 8}, {0x778, 0}}},
        {"empty list", [&](Registry& r) { r.setTextList(path, "IoBase", {}); }, 0, {}},
        {"no IoBase", [&](Registry& r) { r.setDword(path, "IoLen", 8); }, 0, {}},
        {"more texts than the record holds",
         [&](Registry& r) {
             // Seven bases are given but six windows come back: the surplus is dropped and the
             // call still succeeds.
             r.setTextList(path, "IoBase", {"1", "2", "3", "4", "5", "6", "7"});
         },
         0,
         {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
        {"text that is not hexadecimal",
         [&](Registry& r) {
             // One unreadable text fails the whole call, even though 378 before it is good.
             r.setTextList(path, "IoBase", {"378", "XYZ"});
         },
         87,
         {}},
        {"IoBase of another type", [&](Registry& r) { r.setText(path, "IoBase", "378"); }, 87, {}},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty key keeps an IoLen or IoBase of the previous case from leaking
        // in. On the first pass there is nothing to delete and the false result does not matter.
        registry().deleteKey(path);
        registry().createKey(path);
        c.values(registry());
        // No case expects -1, so if the lambda returns early at its ASSERT, the comparison below
        // fails.
        LONG result = -1;
        WindowInfo info;
        runThread([&] {
            // The record is filled with a non-zero pattern, so counts that read zero afterwards
            // must have been written by the call. The size field has to be set after the fill, or
            // it would be overwritten.
            std::memset(&info, 0xEE, sizeof info);
            info.cbSize = 116;
            REGKEY key = 0;
            ASSERT_EQ(KeyOpen(W(u"Drivers\\BuiltIn\\Dev"), &key), 0);
            result = ReadWindowInfo(key, &info);
            KeyClose(key);
        });
        EXPECT_EQ(result, c.result);
        if (c.result != 0) continue;
        EXPECT_EQ(info.cbSize, 116u);
        // This must be an ASSERT: a larger expected count would let the loop read windows the call
        // did not fill.
        ASSERT_EQ(info.dwNumIoWindows, c.windows.size());
        for (std::size_t i = 0; i < c.windows.size(); ++i) {
            EXPECT_EQ(info.IoWindows[i].dwBase, c.windows[i].first) << i;
            EXPECT_EQ(info.IoWindows[i].dwLen, c.windows[i].second) << i;
        }
        // The memory window count must be cleared by the call itself, since the fill left it
        // non-zero.
        EXPECT_EQ(info.dwNumMemWindows, 0u);
    }
}

TEST_F(RegistryTest, ReadWindowInfoRefusesARecordOfTheWrongSize) {
    registry().setDword("Dev", "IoBase", 0x378);
    runThread([&] {
        REGKEY key = 0;
        ASSERT_EQ(KeyOpen(W(u"Dev"), &key), 0);
        // 116 is the accepted size, so 115 and 117 show that the check is exact and a larger
        // record is refused too.
        for (DWORD size : {0u, 115u, 117u}) {
            WindowInfo info;
            std::memset(&info, 0, sizeof info);
            info.cbSize = size;
            EXPECT_EQ(ReadWindowInfo(key, &info), 87) << size;
            // The key has an IoBase that would give one window, so a count still at zero shows
            // that nothing was filled in.
            EXPECT_EQ(info.dwNumIoWindows, 0u);
        }
        EXPECT_EQ(ReadWindowInfo(key, nullptr), 87);
        KeyClose(key);
    });
}

// ---------------------------------------------------------------------------------------------
// .reg text
// ---------------------------------------------------------------------------------------------
TEST_F(RegistryTest, DumpIsSortedAndUsesTheFriendlyForms) {
    // Created out of order: the dump sorts keys and values by name, ignoring case.
    registry().setDword("Drivers\\BuiltIn\\Zeta", "Order", 0);
    // In plain byte order "Zeta" would come before "alpha", because capitals have the lower codes.
    // Ignoring case puts alpha first.
    registry().setText("Drivers\\BuiltIn\\alpha", "Prefix", "COM");
    registry().setText("Drivers\\BuiltIn\\alpha", "Dll", "QLX4470Ce50.dll");
    registry().setDword("Drivers\\BuiltIn\\alpha", "IoBase", 0xD000);
    registry().setTextList("Drivers\\BuiltIn\\alpha", "List", {"3F8", "a\"b\\c"});
    registry().setBinary("Drivers\\BuiltIn\\alpha", "Blob", {0x01, 0xAB});
    // The empty name is the key's default value. It is written as @ and sorts before every named
    // value.
    registry().setText("Drivers\\BuiltIn\\alpha", "", "default");
    registry().setText("Drivers\\BuiltIn\\alpha", "Path", "Drivers\\Active\\");

    // The named key gets a header though it has no values of its own, and the headers carry the
    // full path. Dwords are padded to eight digits, and quotes and backslashes are escaped inside
    // list texts too.
    EXPECT_EQ(registry().dumpReg("Drivers\\BuiltIn"),
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\alpha]\n"
              "@=\"default\"\n"
              "\"Blob\"=hex:01,ab\n"
              "\"Dll\"=\"QLX4470Ce50.dll\"\n"
              "\"IoBase\"=dword:0000d000\n"
              "\"List\"=multi_sz:\"3F8\",\"a\\\"b\\\\c\"\n"
              "\"Path\"=\"Drivers\\\\Active\\\\\"\n"
              "\"Prefix\"=\"COM\"\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Zeta]\n"
              "\"Order\"=dword:00000000\n");
    EXPECT_EQ(registry().dumpReg("No\\Such\\Key"), "");
}

TEST_F(RegistryTest, DumpAndLoadRoundTripEveryTypeExactly) {
    Registry& r = registry();
    r.setText("Top\\Texts", "plain", "Pci to HSU1Serial PORT 1(COM2)");
    // The value name needs escaping as well as the data, so both sides of the '=' are covered.
    r.setText("Top\\Texts", "escapes \"\\", "back\\slash \"quoted\" \\\\");
    r.setText("Top\\Texts", "empty", "");
    // These are two-, three- and four-byte UTF-8 sequences; the last one becomes a surrogate pair
    // in 16-bit units.
    r.setText("Top\\Texts", "unicode", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x96\xa8");
    r.setDword("Top\\Numbers", "zero", 0);
    r.setDword("Top\\Numbers", "max", 0xFFFFFFFF);
    r.setTextList("Top\\Lists", "four", {"3F8", "2F8", "3E8", "2E8"});
    r.setTextList("Top\\Lists", "none", {});
    r.setTextList("Top\\Lists", "escaped", {"a\\b", "\"q\""});
    r.setBinary("Top\\Binary", "bytes", {0x00, 0x7F, 0x80, 0xFF});
    r.setBinary("Top\\Binary", "nothing", {});
    // Data the friendly forms cannot carry goes through hex(type).
    r.setValue("Top\\Odd", "text without terminator", reg::kText, {'A', 0, 'B', 0});
    // A quoted text has to stay on one line and the loader knows no escape for a line break, so
    // this goes out as hex.
    r.setValue("Top\\Odd", "text with a line break", reg::kText, encodeText("a\nb"));
    // Three bytes are not a whole number of 16-bit units, so reading them as text would lose the
    // odd byte.
    r.setValue("Top\\Odd", "odd length text", reg::kText, {'A', 0, 0});
    r.setValue("Top\\Odd", "short dword", reg::kDword, {1, 2, 3});
    r.setValue("Top\\Odd", "list with an empty text", reg::kTextList, {'A', 0, 0, 0, 'B', 0, 0, 0});
    // The zero here ends the text "A"; the second zero that would end the list is absent, and the
    // reload must not add it.
    r.setValue("Top\\Odd", "list without closing zero", reg::kTextList, {'A', 0, 0, 0});
    // The unit 0xD800 is the first half of a surrogate pair without its second half, so it has no
    // valid UTF-8 form.
    r.setValue("Top\\Odd", "lone surrogate", reg::kText, {0x00, 0xD8, 0, 0});
    r.setValue("Top\\Odd", "type eleven", 11, {1, 2, 3, 4, 5, 6, 7, 8});
    r.createKey("Top\\Empty\\Child");

    std::string dump = r.dumpReg("Top");
    EXPECT_NE(dump.find("\"short dword\"=hex(4):01,02,03"), std::string::npos) << dump;
    // The type number in the brackets is itself hexadecimal: eleven is written as b.
    EXPECT_NE(dump.find("\"type eleven\"=hex(b):01,02"), std::string::npos) << dump;

    // A separate, empty registry makes sure that whatever is found after the load came from the
    // dump.
    Registry fresh;
    fresh.loadReg(dump);
    // Equal dumps alone would not reveal something the dump leaves out, so the loop below also
    // compares the stored values one by one.
    EXPECT_EQ(fresh.dumpReg("Top"), dump);
    for (const char* key :
         {"Top\\Texts", "Top\\Numbers", "Top\\Lists", "Top\\Binary", "Top\\Odd"}) {
        auto before = r.values(key);
        ASSERT_EQ(fresh.values(key).size(), before.size()) << key;
        for (const RegistryValue& v : before) {
            // Values are matched by name and not by position: the dump is sorted, so the fresh
            // registry holds them in another order than they were created here.
            auto after = fresh.getValue(key, v.name);
            ASSERT_TRUE(after) << key << " " << v.name;
            EXPECT_EQ(after->name, v.name);
            EXPECT_EQ(after->type, v.type) << v.name;
            EXPECT_EQ(after->data, v.data) << v.name;
        }
    }
    // This key has no values and is not in the loop above; its header alone must be enough to
    // create it.
    EXPECT_TRUE(fresh.keyExists("Top\\Empty\\Child"));
}

TEST_F(RegistryTest, LoadReadsPlatformFileConventions) {
    // These entries exist before the load, so the test also shows that loading merges into the
    // registry instead of replacing it.
    registry().setDword("Old", "x", 1);
    registry().setDword("Keep", "gone", 1);
    registry().setDword("Keep", "stays", 2);
    // The text mixes both line endings, a comment, indentation, spaces around '=' and values
    // continued with a backslash at the end of the line. A minus before the root name deletes a
    // key, and one in place of the data deletes a value.
    registry().loadReg(
        "REGEDIT4\r\n"
        "; a comment\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial]\r\n"
        "   \"Dll\" = \"serial.dll\"\r\n"
        "\"Index\"=dword:1\r\n"
        "\"IoBase\"=multi_sz:\"3F8\",\\\r\n"
        "                   \"2F8\"\r\n"
        "\"Blob\"=hex:01,02,\\\n"
        "  03\n"
        "[-HKEY_LOCAL_MACHINE\\Old]\n"
        "[HKEY_LOCAL_MACHINE\\Keep]\n"
        "\"gone\"=-\n");
    EXPECT_EQ(registry().getText("Drivers\\BuiltIn\\Serial", "Dll"), "serial.dll");
    EXPECT_EQ(registry().getDword("Drivers\\BuiltIn\\Serial", "Index"), 1u);
    EXPECT_EQ(registry().getTextList("Drivers\\BuiltIn\\Serial", "IoBase"),
              (std::vector<std::string>{"3F8", "2F8"}));
    EXPECT_EQ(registry().getBinary("Drivers\\BuiltIn\\Serial", "Blob"),
              (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(registry().keyExists("Old"));
    EXPECT_FALSE(registry().valueExists("Keep", "gone"));
    EXPECT_EQ(registry().getDword("Keep", "stays"), 2u);
}

TEST_F(RegistryTest, LoadRejectsMalformedTextNamingTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"x\"=dword:1\n", "line 1: value outside a key section"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n",
         "line 2: dword needs 1 to 8 hex digits"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:zz\n", "line 2: dword needs 1 to 8 hex digits"},
        {"[HKEY_CURRENT_USER\\A]\n", "line 1: only HKEY_LOCAL_MACHINE keys are supported"},
        {"[HKEY_LOCAL_MACHINE\\A\n", "line 1: section header without closing ']'"},
        {"[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 1: bad key path"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\n\"x\"=\"open\n", "line 3: unterminated text"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"a\\nb\"\n",
         "line 2: unknown escape in text (only \\\\ and \\\" are allowed)"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:01,1g\n", "line 2: bad hex byte '1g'"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:01,\\\n,02\n", "line 2: bad hex byte ''"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=multi_sz:\"a\",\n", "line 2: multi_sz ends with a comma"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=multi_sz:a\n",
         "line 2: multi_sz needs quoted texts separated by commas"},
        {"[HKEY_LOCAL_MACHINE\\A]\nx=1\n", "line 2: expected a quoted value name or @"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\" 1\n", "line 2: expected '=' after the value name"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=qword:1\n", "line 2: unknown value data 'qword:1'"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"a\" junk\n",
         "line 2: text followed by other characters"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            // Each text gets its own registry, so keys created before the error in one case cannot
            // affect the next.
            Registry fresh;
            fresh.loadReg(text);
            // Reached only when loadReg() returns without throwing, which for these texts is the
            // failure.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
}  // namespace zan::sim
