// The text helpers and the wide formatter of the platform interface, the same on the simulated
// device and on the target. Wide texts are 16-bit units: the C library's wide functions assume a
// 32-bit wchar_t on the host, so nothing here uses them, nor anything else of a C library.
#include "platform/text/text_format.h"

namespace {

// Appends characters to a bounded buffer and counts every character of the text, stored or not.
struct TextSink {
    // May be null while Capacity is 0, because SinkPut then stores nothing and only counts.
    WCHAR* Buffer;
    DWORD Capacity;  // characters, including the terminator; 0 counts only
    // Runs on past Capacity when the text is cut, which is how callers learn the length it would
    // have had.
    DWORD Length;
};

void SinkPut(TextSink* sink, WCHAR c) {
    // The 1 keeps the last place free for the terminator: with Capacity 4, only indexes 0 to 2 are
    // stored. Nothing is stored for Capacity 0 or 1.
    if (sink->Length + 1 < sink->Capacity) sink->Buffer[sink->Length] = c;
    ++sink->Length;
}

void SinkRepeat(TextSink* sink, WCHAR c, DWORD count) {
    for (DWORD i = 0; i < count; ++i) SinkPut(sink, c);
}

// One conversion as parsed by ReadField. A width given as * is still 0 here until FormatInto takes
// it from the arguments.
struct FieldFormat {
    int LeftAlign;
    int ZeroPad;
    int Narrow;         // %S, %hs, %hc: the text is of bytes
    int WidthArgument;  // * : the width is the next argument
    DWORD Width;
    int HasPrecision;
    DWORD Precision;
};

DWORD PadOf(const FieldFormat& field, DWORD length) {
    // The comparison keeps the unsigned subtraction from wrapping: width 3 with length 5 gives no
    // padding, not about four billion characters.
    return field.Width > length ? field.Width - length : 0;
}

// Takes the magnitude and sign apart so that one unsigned loop serves every conversion. Digits
// come out lowest first and are then written backwards: 42 in radix 10 is stored as '2', '4' and
// shown as "42".
void PutNumber(TextSink* sink, DWORD magnitude, DWORD radix, int upper, int negative,
               const FieldFormat& field) {
    WCHAR digits[33];
    DWORD n = 0;
    // Testing at the end gives the value 0 its one digit.
    do {
        DWORD d = magnitude % radix;
        digits[n++] = static_cast<WCHAR>(d < 10 ? L'0' + d : (upper ? L'A' : L'a') + d - 10);
        magnitude /= radix;
    } while (magnitude != 0);
    // The sign counts towards the width: -42 with %05d has length 3, so two zeros are added and
    // the result is "-0042".
    DWORD pad = PadOf(field, n + (negative ? 1 : 0));
    // Spaces go before the sign and zeros after it, so the order of these three lines matters.
    // Left alignment overrides the '0' flag.
    if (!field.LeftAlign && !field.ZeroPad) SinkRepeat(sink, L' ', pad);
    if (negative) SinkPut(sink, L'-');
    if (!field.LeftAlign && field.ZeroPad) SinkRepeat(sink, L'0', pad);
    while (n > 0) SinkPut(sink, digits[--n]);
    if (field.LeftAlign) SinkRepeat(sink, L' ', pad);
}

// A text of wide characters, or of bytes when narrow is set; null shows as "(null)".
void PutText(TextSink* sink, const void* text, int narrow, const FieldFormat& field) {
    static const WCHAR nullText[] = L"(null)";
    const WCHAR* wide = static_cast<const WCHAR*>(text);
    const unsigned char* bytes = static_cast<const unsigned char*>(text);
    // The replacement is wide, so narrow must be cleared even for %S. A precision still applies to
    // it: %.3s of a null text shows "(nu".
    if (!text) {
        wide = nullText;
        narrow = 0;
    }
    DWORD length = 0;
    // The precision is tested before the character is read, so a text without a terminator may be
    // passed if the precision stays within it.
    while ((!field.HasPrecision || length < field.Precision) &&
           (narrow ? bytes[length] : wide[length]) != 0) {
        ++length;
    }
    DWORD pad = PadOf(field, length);
    if (!field.LeftAlign) SinkRepeat(sink, L' ', pad);
    // Bytes are read as unsigned, so 0xE9 becomes the character 0x00E9 and is not sign-extended.
    for (DWORD i = 0; i < length; ++i)
        SinkPut(sink, static_cast<WCHAR>(narrow ? bytes[i] : wide[i]));
    if (field.LeftAlign) SinkRepeat(sink, L' ', pad);
}

// Moves *p past the digits. Without any digit it gives 0 and leaves *p where it was.
DWORD ReadDecimal(const WCHAR** p) {
    DWORD value = 0;
    while (**p >= L'0' && **p <= L'9') value = value * 10 + (*(*p)++ - L'0');
    return value;
}

// Reads one conversion's flags, width, precision and size prefix; p is past the '%'.
FieldFormat ReadField(const WCHAR** p) {
    FieldFormat field;
    field.LeftAlign = 0;
    field.ZeroPad = 0;
    field.Narrow = 0;
    field.WidthArgument = 0;
    field.Width = 0;
    field.HasPrecision = 0;
    field.Precision = 0;
    // Leading zeros are taken as flags before the width is read, so in "%08x" the 0 sets ZeroPad
    // and 8 is the width.
    for (;; ++*p) {
        if (**p == L'-') {
            field.LeftAlign = 1;
        } else if (**p == L'0') {
            field.ZeroPad = 1;
        } else if (**p != L'+' && **p != L' ' && **p != L'#') {
            break;
        }
    }
    if (**p == L'*') {
        ++*p;
        // The argument list is held by FormatInto, so the width can only be marked as pending
        // here.
        field.WidthArgument = 1;
    } else {
        field.Width = ReadDecimal(p);
    }
    if (**p == L'.') {
        ++*p;
        // A '.' without digits is a precision of 0, which shows a text as empty.
        field.HasPrecision = 1;
        field.Precision = ReadDecimal(p);
    }
    // With several prefixes the last h, l or w decides; L changes nothing.
    for (;; ++*p) {
        if (**p == L'h') {
            field.Narrow = 1;
        } else if (**p == L'l' || **p == L'w') {
            field.Narrow = 0;
        } else if (**p != L'L') {
            break;
        }
    }
    return field;
}

void FormatInto(TextSink* sink, const WCHAR* format, va_list args) {
    if (!format) return;
    const WCHAR* p = format;
    while (*p) {
        if (*p != L'%') {
            SinkPut(sink, *p++);
            continue;
        }
        // Remembers the '%' so that an incomplete or unknown conversion can be written out
        // unchanged.
        const WCHAR* start = p++;
        FieldFormat field = ReadField(&p);
        if (field.WidthArgument) {
            int width = va_arg(args, int);
            if (width < 0) field.LeftAlign = 1;  // as the C library reads a negative width
            field.Width = width < 0 ? 0u - static_cast<DWORD>(width) : static_cast<DWORD>(width);
        }
        WCHAR conversion = *p;
        // The format ended inside a conversion, as in "100%". The rest is shown as written, and
        // leaving the loop here keeps p from stepping past the terminator.
        if (conversion == 0) {
            while (start < p) SinkPut(sink, *start++);
            break;
        }
        ++p;
        switch (conversion) {
            case L'd':
            case L'i': {
                int v = va_arg(args, int);
                // Negating as unsigned also holds for the lowest int: 0x80000000 stays 0x80000000
                // and prints as -2147483648.
                DWORD magnitude = v < 0 ? 0u - static_cast<DWORD>(v) : static_cast<DWORD>(v);
                PutNumber(sink, magnitude, 10, 0, v < 0, field);
                break;
            }
            case L'u':
            case L'x':
            case L'X':
            case L'o': {
                DWORD radix = conversion == L'u' ? 10 : conversion == L'o' ? 8 : 16;
                PutNumber(sink, va_arg(args, unsigned int), radix, conversion == L'X', 0, field);
                break;
            }
            case L'p': {
                // Fixes the pointer's form at eight digits whatever flags or width the format
                // gave.
                FieldFormat word = field;
                word.LeftAlign = 0;
                word.ZeroPad = 1;
                word.Width = 8;
                PutNumber(sink, reinterpret_cast<DWORD>(va_arg(args, void*)), 16, 1, 0, word);
                break;
            }
            case L'c': {
                int c = va_arg(args, int);
                WCHAR wide[2] = {static_cast<WCHAR>(c), 0};
                unsigned char narrow[2] = {static_cast<unsigned char>(c), 0};
                // A precision is meant for texts; left set, "%.0c" would drop the character. A
                // zero character counts as an empty text and gives only padding.
                field.HasPrecision = 0;
                PutText(sink, field.Narrow ? static_cast<const void*>(narrow) : wide, field.Narrow,
                        field);
                break;
            }
            case L's':
                PutText(sink, va_arg(args, const void*), field.Narrow, field);
                break;
            case L'S':
                PutText(sink, va_arg(args, const void*), 1, field);
                break;
            case L'%':
                SinkPut(sink, L'%');
                break;
            default:  // unknown: shown as written
                while (start < p) SinkPut(sink, *start++);
                break;
        }
    }
}

}  // namespace

DWORD TextFormatList(WCHAR* destination, DWORD capacity, const WCHAR* format, va_list args) {
    TextSink sink;
    sink.Buffer = destination;
    // Without a destination the text is only counted, so the terminator below is never written
    // through null.
    sink.Capacity = destination ? capacity : 0;
    sink.Length = 0;
    FormatInto(&sink, format, args);
    if (sink.Capacity > 0) {
        // With capacity 4, "ab" ends at index 2, while "abcdef" is cut to "abc" and ends at index
        // 3.
        destination[sink.Length < sink.Capacity ? sink.Length : sink.Capacity - 1] = 0;
    }
    return sink.Length;
}

DWORD TextLength(const WCHAR* text) {
    DWORD n = 0;
    if (text) {
        while (text[n] != 0) ++n;
    }
    return n;
}

int TextCompareN(const WCHAR* a, const WCHAR* b, DWORD count) {
    // A null text sorts before any other and equals only another null, even when count is 0.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (DWORD i = 0; i < count; ++i) {
        // Compared as unsigned units, so 0x8000 and above sort last whatever the sign of WCHAR.
        unsigned short ca = static_cast<unsigned short>(a[i]);
        unsigned short cb = static_cast<unsigned short>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        // Both texts end here, so nothing beyond either terminator is read.
        if (ca == 0) return 0;
    }
    return 0;
}

// With count 5, "ab" gives 'a', 'b' and three zeros; with count 2 it gives no terminator. A null
// source fills the destination with zeros.
void TextCopyN(WCHAR* destination, const WCHAR* source, DWORD count) {
    if (!destination) return;
    DWORD i = 0;
    if (source) {
        for (; i < count && source[i] != 0; ++i) destination[i] = source[i];
    }
    for (; i < count; ++i) destination[i] = 0;
}

int TextFormatN(WCHAR* destination, DWORD capacity, const WCHAR* format, ...) {
    if (!destination || capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    DWORD length = TextFormatList(destination, capacity, format, args);
    va_end(args);
    // A length equal to the capacity is already cut, since the terminator took a place: "hello"
    // needs capacity 6.
    return length < capacity ? static_cast<int>(length) : -1;
}

WCHAR* TextFromUnsigned(DWORD value, WCHAR* destination, DWORD radix) {
    if (!destination) return destination;
    // Radix 0 would divide by zero and radix 1 would never reach 0, so a radix out of range gives
    // an empty text.
    if (radix < 2 || radix > 36) {
        destination[0] = 0;
        return destination;
    }
    // Radix 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    int n = 0;
    do {
        DWORD d = value % radix;
        digits[n++] = static_cast<WCHAR>(d < 10 ? L'0' + d : L'A' + d - 10);
        value /= radix;
    } while (value != 0);
    int i = 0;
    while (n > 0) destination[i++] = digits[--n];
    destination[i] = 0;
    return destination;
}
