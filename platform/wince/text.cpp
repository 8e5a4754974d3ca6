// Text and memory helpers, the wide formatter and DebugOut on the target. Wide texts are 16-bit
// units; nothing here relies on a C library beyond the block copy and fill the kernel core
// library exports.
#include "platform/wince/ce_api.h"

namespace {

// Appends characters to a bounded buffer, counting what did not fit.
struct TextSink {
    WCHAR* Buffer;
    DWORD Capacity;  // characters, including the terminator
    // Characters stored so far, without the terminator. With a nonzero Capacity it stays at
    // Capacity - 1 or less, so writing the terminator at Buffer[Length] is in bounds.
    DWORD Length;
    // A flag, not a count: 1 once any character has been dropped.
    int Truncated;
};

// One place is held back for the terminator: with a Capacity of 8, seven characters are stored and
// the eighth only sets Truncated.
void SinkPut(TextSink* sink, WCHAR c) {
    if (sink->Length + 1 < sink->Capacity) {
        sink->Buffer[sink->Length++] = c;
    } else {
        sink->Truncated = 1;
    }
}

void SinkRepeat(TextSink* sink, WCHAR c, int count) {
    for (int i = 0; i < count; ++i) SinkPut(sink, c);
}

struct FieldFormat {
    // Wins over ZeroPad: a left-aligned number is padded with spaces on the right.
    int LeftAlign;
    int ZeroPad;
    int Width;
    // Limits texts only; PutNumber does not read it.
    int Precision;  // -1 when absent
};

// Takes sign and magnitude apart, so one routine serves signed and unsigned values. Digits come
// out lowest first and are sent in reverse.
void PutNumber(TextSink* sink, DWORD magnitude, DWORD radix, int upper, int negative,
               const FieldFormat& field) {
    WCHAR digits[33];
    int n = 0;
    // The body runs at least once, so a value of 0 gives the digit "0".
    do {
        DWORD d = magnitude % radix;
        digits[n++] = static_cast<WCHAR>(d < 10 ? L'0' + d : (upper ? L'A' : L'a') + d - 10);
        magnitude /= radix;
    } while (magnitude != 0);
    int length = n + (negative ? 1 : 0);
    int pad = field.Width > length ? field.Width - length : 0;
    if (!field.LeftAlign && !field.ZeroPad) SinkRepeat(sink, L' ', pad);
    // The sign goes after space padding but before zero padding: -42 with width 5 gives "  -42",
    // or "-0042" with the '0' flag.
    if (negative) SinkPut(sink, L'-');
    if (!field.LeftAlign && field.ZeroPad) SinkRepeat(sink, L'0', pad);
    while (n > 0) SinkPut(sink, digits[--n]);
    if (field.LeftAlign) SinkRepeat(sink, L' ', pad);
}

void PutText(TextSink* sink, const WCHAR* text, const FieldFormat& field) {
    static const WCHAR nullText[] = L"(null)";
    if (!text) text = nullText;
    int length = static_cast<int>(TextLength(text));
    // Precision cuts before the padding is worked out: "printer" under %5.3s becomes two spaces
    // and "pri". The text must still be terminated, as its whole length was measured first.
    if (field.Precision >= 0 && length > field.Precision) length = field.Precision;
    int pad = field.Width > length ? field.Width - length : 0;
    if (!field.LeftAlign) SinkRepeat(sink, L' ', pad);
    for (int i = 0; i < length; ++i) SinkPut(sink, text[i]);
    if (field.LeftAlign) SinkRepeat(sink, L' ', pad);
}

// The platform's format language: %d %i %u %x %X %s (wide) %c %%, flags '-' and '0', a width,
// a precision for texts, and the l and h modifiers (all values are 32-bit words).
void FormatInto(TextSink* sink, const WCHAR* format, va_list args) {
    if (!format) return;
    const WCHAR* p = format;
    while (*p) {
        if (*p != L'%') {
            SinkPut(sink, *p++);
            continue;
        }
        // Keeps the position of the '%' so that an incomplete or unknown conversion can be echoed
        // whole.
        const WCHAR* start = p++;
        FieldFormat field;
        field.LeftAlign = 0;
        field.ZeroPad = 0;
        field.Width = 0;
        field.Precision = -1;
        // Flags come in any order, and '+', ' ' and '#' are accepted without effect. A '0' counts
        // as a flag only before the width starts: %08x is zero-padded to 8, %10u has width 10.
        for (;; ++p) {
            if (*p == L'-') {
                field.LeftAlign = 1;
            } else if (*p == L'0') {
                field.ZeroPad = 1;
            } else if (*p != L'+' && *p != L' ' && *p != L'#') {
                break;
            }
        }
        while (*p >= L'0' && *p <= L'9') field.Width = field.Width * 10 + (*p++ - L'0');
        if (*p == L'.') {
            ++p;
            field.Precision = 0;
            while (*p >= L'0' && *p <= L'9') field.Precision = field.Precision * 10 + (*p++ - L'0');
        }
        while (*p == L'l' || *p == L'h' || *p == L'w') ++p;
        WCHAR conversion = *p;
        // The format ended inside a conversion: echo what there is and stop before p passes the
        // terminator.
        if (conversion == 0) {
            while (start < p) SinkPut(sink, *start++);
            break;
        }
        ++p;
        switch (conversion) {
            case L'd':
            case L'i': {
                int v = va_arg(args, int);
                // Negating as unsigned avoids signed overflow: -2147483648 gives the magnitude
                // 2147483648.
                DWORD magnitude = v < 0 ? 0u - static_cast<DWORD>(v) : static_cast<DWORD>(v);
                PutNumber(sink, magnitude, 10, 0, v < 0, field);
                break;
            }
            case L'u':
                PutNumber(sink, va_arg(args, unsigned int), 10, 0, 0, field);
                break;
            case L'x':
            case L'X':
                PutNumber(sink, va_arg(args, unsigned int), 16, conversion == L'X', 0, field);
                break;
            case L'c': {
                WCHAR c[2];
                // A character passed through the variable arguments arrives as an int.
                c[0] = static_cast<WCHAR>(va_arg(args, int));
                c[1] = 0;
                PutText(sink, c, field);
                break;
            }
            case L's':
                PutText(sink, va_arg(args, const WCHAR*), field);
                break;
            case L'%':
                SinkPut(sink, L'%');
                break;
            // No argument is consumed, so the next valid conversion takes the one that is waiting.
            default:  // unknown: shown as written
                while (start < p) SinkPut(sink, *start++);
                break;
        }
    }
}

}  // namespace

DWORD TextLength(const WCHAR* text) {
    DWORD n = 0;
    if (text) {
        while (text[n] != 0) ++n;
    }
    return n;
}

int TextCompareN(const WCHAR* a, const WCHAR* b, DWORD count) {
    // Null sorts before any text and equals only null, even when count is 0.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (DWORD i = 0; i < count; ++i) {
        // Units compare as unsigned 16-bit values, not by any language's ordering.
        unsigned short ca = static_cast<unsigned short>(a[i]);
        unsigned short cb = static_cast<unsigned short>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

// Always writes exactly count units, zero-filling the rest. A source of count or more characters
// leaves no terminator.
void TextCopyN(WCHAR* destination, const WCHAR* source, DWORD count) {
    if (!destination) return;
    DWORD i = 0;
    if (source) {
        for (; i < count && source[i] != 0; ++i) destination[i] = source[i];
    }
    for (; i < count; ++i) destination[i] = 0;
}

// Returns the length without the terminator, or -1 if there is no buffer or the text was cut; a
// cut text is still terminated.
int TextFormatN(WCHAR* destination, DWORD capacity, const WCHAR* format, ...) {
    if (!destination || capacity == 0) return -1;
    TextSink sink;
    sink.Buffer = destination;
    sink.Capacity = capacity;
    sink.Length = 0;
    sink.Truncated = 0;
    va_list args;
    va_start(args, format);
    FormatInto(&sink, format, args);
    va_end(args);
    destination[sink.Length] = 0;
    return sink.Truncated ? -1 : static_cast<int>(sink.Length);
}

// There is no capacity argument: the caller must provide room for the longest result, 33 units for
// radix 2 with its terminator. A radix outside 2 to 36 gives an empty text.
WCHAR* TextFromUnsigned(DWORD value, WCHAR* destination, DWORD radix) {
    if (!destination) return destination;
    if (radix < 2 || radix > 36) {
        destination[0] = 0;
        return destination;
    }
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

void MemCopy(void* destination, const void* source, DWORD size) {
    // memmove allows the blocks to overlap; with size 0 neither pointer is used.
    if (size) memmove(destination, source, size);
}

void MemFill(void* destination, BYTE value, DWORD size) {
    if (size) memset(destination, value, size);
}

// One debug line is formatted on the stack; a longer one is cut, never split.
void DebugOut(const WCHAR* format, ...) {
    WCHAR line[256];
    TextSink sink;
    sink.Buffer = line;
    // Counted in characters, not bytes: 255 of text and the terminator.
    sink.Capacity = sizeof line / sizeof line[0];
    sink.Length = 0;
    sink.Truncated = 0;
    va_list args;
    va_start(args, format);
    FormatInto(&sink, format, args);
    va_end(args);
    line[sink.Length] = 0;
    OutputDebugStringW(line);
}
