// The text helpers and the wide formatter of platform/text, the one source the simulated device
// and the target both build: conversions, fields, the bound on the destination, and the helpers
// that copy, compare and convert.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/platform.h"
#include "platform/text/text_format.h"
#include "sim/wide.h"

namespace {

using zan::sim::toUtf8;

// The text a format gives, through the bounded formatter with room to spare.
std::string formatted(const WCHAR* format, ...) {
    // The room is fixed, so a test text must stay under 128 units, terminator included.
    WCHAR out[128];
    va_list args;
    va_start(args, format);
    // The list form returns the length of the whole text even when it was cut, so a result under
    // 128 proves that nothing was lost.
    DWORD length = TextFormatList(out, 128, format, args);
    va_end(args);
    EXPECT_LT(length, 128u);
    // The count and the terminator must agree: a unit counted but not written, or a terminator put
    // too early, shows here.
    EXPECT_EQ(length, TextLength(out));
    return toUtf8(out);
}

TEST(TextFormat, NumbersInEveryConversionAndField) {
    struct NumberCase {
        const wchar_t* format;
        DWORD value;
        const char* wanted;
    };
    // The width is a minimum and counts the sign: -42 in %05d becomes the sign, two zeros and two
    // digits, while 12345 in %2d keeps its five digits. With both '-' and '0' the left alignment
    // wins and the filling is spaces.
    const NumberCase cases[] = {
        {L"%d", static_cast<DWORD>(-5), "-5"},
        {L"%d", 0x7FFFFFFFu, "2147483647"},
        {L"%d", 0x80000000u, "-2147483648"},
        {L"%i", static_cast<DWORD>(-1), "-1"},
        {L"%u", 4000000000u, "4000000000"},
        {L"%u", 0, "0"},
        {L"%x", 0xBEEFu, "beef"},
        {L"%X", 0xBEEFu, "BEEF"},
        {L"%X", 0xFFFFFFFFu, "FFFFFFFF"},
        {L"%o", 8, "10"},
        {L"%08X", 0x1Fu, "0000001F"},
        {L"%5d", 42, "   42"},
        {L"%-5d|", 42, "42   |"},
        {L"%-05d|", 42, "42   |"},
        {L"%05d", static_cast<DWORD>(-42), "-0042"},
        {L"%2d", 12345, "12345"},
        {L"%+d", 7, "7"},  // '+', ' ' and '#' are read and ignored
        {L"% d", 7, "7"},
        {L"%#x", 255, "ff"},
        {L"%lu", 7, "7"},
        {L"%hu", 7, "7"},
        {L"%wd", 7, "7"},
        {L"%Lx", 255, "ff"},
        {L"IOBase %d\n", 53248, "IOBase 53248\n"},
        {L"[%Xh]", 0xD000, "[D000h]"},
    };
    for (const NumberCase& c : cases) {
        WCHAR out[64];
        // When the text fits, the count leaves out the terminator, hence the plain size of the
        // wanted text below.
        int n = TextFormatN(out, 64, c.format, c.value);
        EXPECT_EQ(toUtf8(out), c.wanted) << toUtf8(c.format);
        EXPECT_EQ(n, static_cast<int>(std::string(c.wanted).size())) << toUtf8(c.format);
    }
}

TEST(TextFormat, WideAndNarrowTexts) {
    EXPECT_EQ(formatted(L"%s and %.3s", L"COM2:", L"LPT1:"), "COM2: and LPT");
    EXPECT_EQ(formatted(L"[%6s][%-6s]", L"ab", L"cd"), "[    ab][cd    ]");
    EXPECT_EQ(formatted(L"[%.0s]", L"gone"), "[]");
    EXPECT_EQ(formatted(L"%s", static_cast<const WCHAR*>(nullptr)), "(null)");
    // The text shown for null obeys the precision like a real one: "(null)" cut at two units is
    // "(n".
    EXPECT_EQ(formatted(L"%.2s", static_cast<const WCHAR*>(nullptr)), "(n");
    // The format is wide, so plain %s takes a wide text and %S a narrow one; h forces narrow, l
    // and w force wide.
    EXPECT_EQ(formatted(L"%S|%hs|%ls|%ws", "narrow", "bytes", L"wide", L"again"),
              "narrow|bytes|wide|again");
    EXPECT_EQ(formatted(L"[%5S]", "ab"), "[   ab]");
    EXPECT_EQ(formatted(L"%S", static_cast<const char*>(nullptr)), "(null)");
    // A narrow byte is the character of the same number.
    EXPECT_EQ(formatted(L"%S", "caf\xE9"), "caf\xC3\xA9");
}

TEST(TextFormat, CharactersPercentAndPointers) {
    EXPECT_EQ(formatted(L"%c%c", L'O', L'K'), "OK");
    EXPECT_EQ(formatted(L"%c|%hc|%lc", 0x20AC, 'n', L'w'), "\xE2\x82\xAC|n|w");
    EXPECT_EQ(formatted(L"[%3c][%-3c]", L'a', L'b'), "[  a][b  ]");
    EXPECT_EQ(formatted(L"[%.0c]", L'a'), "[a]");  // a precision does not cut a character
    EXPECT_EQ(formatted(L"100%%"), "100%");
    // A pointer is eight capital digits, filled with zeros and without a prefix: the seven digits
    // C0801A0 gain one zero in front.
    EXPECT_EQ(formatted(L"%p", reinterpret_cast<void*>(0xC0801A0u)), "0C0801A0");
    EXPECT_EQ(formatted(L"%-12p|", reinterpret_cast<void*>(0x1Fu)), "0000001F|");
}

TEST(TextFormat, WidthFromTheArguments) {
    // The star takes its argument before the value does: 4 is the width, 7 the number.
    EXPECT_EQ(formatted(L"[%*d]", 4, 7), "[   7]");
    EXPECT_EQ(formatted(L"[%*d]", -4, 7), "[7   ]");  // negative: left aligned
    EXPECT_EQ(formatted(L"[%0*X]", 4, 0xA), "[000A]");
    EXPECT_EQ(formatted(L"[%*s]", 3, L"x"), "[  x]");
}

TEST(TextFormat, UnknownOrUnfinishedConversionsAreShownAsWritten) {
    EXPECT_EQ(formatted(L"%q %d", 3), "%q 3");  // the unknown one takes no argument
    EXPECT_EQ(formatted(L"end%"), "end%");
    // The text ends inside the conversion, so the flag, width and size letter already read must
    // come out again unchanged.
    EXPECT_EQ(formatted(L"end%-08l"), "end%-08l");
    WCHAR out[8];
    // A null format counts as an empty text: the result is 0, not the -1 of a failure, and the
    // destination is still terminated.
    EXPECT_EQ(TextFormatN(out, 8, nullptr), 0);
    EXPECT_EQ(toUtf8(out), "");
}

TEST(TextFormat, NeverWritesPastTheCapacity) {
    WCHAR out[8];
    // The filling makes a stray write visible in units that no call should touch.
    for (WCHAR& c : out) c = L'#';
    // Three units and the terminator fill the capacity of 4 exactly, the longest text that still
    // succeeds.
    EXPECT_EQ(TextFormatN(out, 4, L"abc"), 3);
    EXPECT_EQ(toUtf8(out), "abc");
    EXPECT_EQ(TextFormatN(out, 4, L"abcdef"), -1);
    EXPECT_EQ(toUtf8(out), "abc");  // what fits, terminated
    EXPECT_EQ(out[4], L'#');
    // A number can be cut in the middle as well: of "00000001" three digits fit before the
    // terminator.
    EXPECT_EQ(TextFormatN(out, 4, L"%08X", 1u), -1);
    EXPECT_EQ(toUtf8(out), "000");
    // With room for one unit only the terminator is written.
    EXPECT_EQ(TextFormatN(out, 1, L"x"), -1);
    EXPECT_EQ(out[0], 0);
    out[0] = L'#';
    // With a capacity of 0 there is no room even for the terminator, so the destination stays as
    // it was.
    EXPECT_EQ(TextFormatN(out, 0, L"x"), -1);
    EXPECT_EQ(out[0], L'#');
    EXPECT_EQ(TextFormatN(nullptr, 8, L"x"), -1);
}

// What DebugOut builds on: the length of the whole text, however much of it fitted.
TEST(TextFormat, ListFormGivesTheWholeLength) {
    auto list = [](WCHAR* out, DWORD capacity, const WCHAR* format, ...) {
        va_list args;
        va_start(args, format);
        DWORD length = TextFormatList(out, capacity, format, args);
        va_end(args);
        return length;
    };
    WCHAR out[4] = {L'#', L'#', L'#', L'#'};
    // "port 12 of 16" has 13 units; three of them and the terminator fit in the array.
    EXPECT_EQ(list(out, 4, L"port %u of %u", 12u, 16u), 13u);
    EXPECT_EQ(toUtf8(out), "por");
    // Padding counts towards the length, and the capacity of 0 leaves the text of the call before
    // in place.
    EXPECT_EQ(list(out, 0, L"%5s", L"ab"), 5u);
    EXPECT_EQ(toUtf8(out), "por");
    // A null destination only measures, whatever capacity is named; TextFormatN gives -1 for the
    // same case.
    EXPECT_EQ(list(nullptr, 4, L"%d", 1234), 4u);
}

TEST(TextHelpers, UnsignedToTextInCapitals) {
    struct RadixCase {
        DWORD value;
        DWORD radix;
        const char* wanted;
    };
    const RadixCase cases[] = {
        {255, 16, "FF"},
        {5, 2, "101"},
        {0xFFFFFFFFu, 2, "11111111111111111111111111111111"},
        {0xFFFFFFFFu, 10, "4294967295"},
        {35, 36, "Z"},
        {0, 10, "0"},
        {9, 1, ""},  // a radix outside 2 to 36 gives no digits
        {9, 37, ""},
    };
    for (const RadixCase& c : cases) {
        // The longest case is 32 binary digits and a terminator, 33 units, so 40 are enough.
        WCHAR out[40];
        for (WCHAR& unit : out) unit = L'#';
        EXPECT_EQ(TextFromUnsigned(c.value, out, c.radix), out);
        EXPECT_EQ(toUtf8(out), c.wanted) << c.value << " in radix " << c.radix;
    }
}

TEST(TextHelpers, LengthAndBoundedCompare) {
    EXPECT_EQ(TextLength(L"COM2:"), 5u);
    EXPECT_EQ(TextLength(L""), 0u);
    EXPECT_EQ(TextLength(nullptr), 0u);
    EXPECT_EQ(TextCompareN(L"COM2:", L"COM3:", 3), 0);  // stops at the count
    EXPECT_LT(TextCompareN(L"COM2:", L"COM3:", 5), 0);
    EXPECT_GT(TextCompareN(L"COM3:", L"COM2:", 5), 0);
    EXPECT_LT(TextCompareN(L"ab", L"abc", 10), 0);  // the shorter text first
    EXPECT_EQ(TextCompareN(L"ab", L"ab", 10), 0);   // stops at the terminator
    // Read as a signed 16-bit number, 0x8000 would be negative and sort before 'z'.
    const WCHAR high[] = {0x8000, 0};
    EXPECT_GT(TextCompareN(high, L"z", 1), 0);  // units compare unsigned
    EXPECT_EQ(TextCompareN(nullptr, nullptr, 4), 0);
    EXPECT_LT(TextCompareN(nullptr, L"a", 4), 0);
    EXPECT_GT(TextCompareN(L"a", nullptr, 4), 0);
}

TEST(TextHelpers, BoundedCopyPadsUpToTheCountOnly) {
    WCHAR copy[6] = {L'x', L'x', L'x', L'x', L'x', L'x'};
    // Two letters are followed by three zeros, which makes the count of 5; the sixth unit keeps
    // its 'x'.
    TextCopyN(copy, L"ab", 5);
    EXPECT_EQ(copy[0], L'a');
    EXPECT_EQ(copy[1], L'b');
    EXPECT_EQ(copy[2], 0);
    EXPECT_EQ(copy[4], 0);
    EXPECT_EQ(copy[5], L'x');
    TextCopyN(copy, L"abcdef", 3);  // a long text: cut at the count, not terminated
    EXPECT_EQ(copy[2], L'c');
    // This zero is left over from the padding of the first copy; the second one wrote three units
    // and no terminator.
    EXPECT_EQ(copy[3], 0);
    // A null source acts as an empty text, so both counted units become zero and the third keeps
    // its 'c'.
    TextCopyN(copy, nullptr, 2);
    EXPECT_EQ(copy[0], 0);
    EXPECT_EQ(copy[1], 0);
    EXPECT_EQ(copy[2], L'c');
}

}  // namespace
