// Text and memory helpers, the wide formatter and DebugOut. The C library's wide functions assume
// a 32-bit wchar_t, so everything here works on 16-bit units itself.
#include <cstdarg>
#include <cstring>

#include "platform/host/host_context.h"
#include "platform/host/wide_format.h"
#include "platform/platform.h"
#include "sim/debug_log.h"
#include "sim/wide.h"

namespace zan::host {

namespace {

// Formats, compares, copies and converts 16-bit text, and sends formatted lines to the debug log.
// The formatter walks the format once, taking arguments in order, and hands each conversion to one
// of two append helpers that do the padding. It builds a growing string with no length limit;
// TextFormatN then cuts that to the caller's capacity, while DebugOut logs it whole. The remaining
// helpers work directly on the caller's buffers, so their null and termination rules differ from
// one to the next.
void appendNumber(std::u16string& out, unsigned long long value, unsigned radix, bool upper,
                  bool negative, int width, bool zeroPad, bool leftAlign) {
    // Digits are collected lowest first and written out backwards. The longest case, a 64-bit
    // value in octal, takes 22 places.
    char16_t digits[40];
    int n = 0;
    // The body runs once even for 0, which therefore prints as "0".
    do {
        unsigned d = static_cast<unsigned>(value % radix);
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : (upper ? u'A' : u'a') + d - 10);
        value /= radix;
    } while (value != 0);
    int length = n + (negative ? 1 : 0);
    int pad = width > length ? width - length : 0;
    // Spaces go before the sign and zeros after it: -42 in width 6 gives "   -42", or "-00042"
    // with zero padding. Left alignment overrides zero padding.
    if (!leftAlign && !zeroPad) out.append(pad, u' ');
    if (negative) out.push_back(u'-');
    if (!leftAlign && zeroPad) out.append(pad, u'0');
    while (n > 0) out.push_back(digits[--n]);
    if (leftAlign) out.append(pad, u' ');
}

void appendText(std::u16string& out, std::u16string_view text, int width, int precision,
                bool leftAlign) {
    // The cut comes before the padding, so "abcdef" with width 5 and precision 2 becomes three
    // spaces and "ab". A negative precision means no limit.
    if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) {
        text = text.substr(0, precision);
    }
    int pad = width > static_cast<int>(text.size()) ? width - static_cast<int>(text.size()) : 0;
    if (!leftAlign) out.append(pad, u' ');
    out.append(text);
    if (leftAlign) out.append(pad, u' ');
}

}  // namespace

std::u16string formatWide(const wchar_t* format, va_list args) {
    std::u16string out;
    if (!format) return out;
    const char16_t* p = reinterpret_cast<const char16_t*>(format);
    while (*p) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        // The start of the conversion is kept so that an unfinished or unknown one can be copied
        // out as written.
        const char16_t* start = p++;
        bool leftAlign = false;
        bool zeroPad = false;
        for (;; ++p) {
            if (*p == u'-')
                leftAlign = true;
            else if (*p == u'0')
                zeroPad = true;
            else if (*p == u'+' || *p == u' ' || *p == u'#')
                continue;
            else
                break;
        }
        int width = 0;
        if (*p == u'*') {
            width = va_arg(args, int);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
        }
        // -1 marks an absent precision; a dot with no digits gives 0, which makes a text
        // conversion empty.
        int precision = -1;
        if (*p == u'.') {
            ++p;
            precision = 0;
            while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
        }
        bool longLong = false;
        while (*p == u'l' || *p == u'h' || *p == u'w' || *p == u'L') {
            // A doubled l selects a 64-bit argument; the other size letters are skipped without
            // changing how the argument is read.
            if (*p == u'l' && p[1] == u'l') {
                longLong = true;
                ++p;
            }
            ++p;
        }
        char16_t conversion = *p;
        // The format ended inside a conversion. Leaving here keeps p from stepping past the
        // terminator.
        if (conversion == 0) {
            out.append(start, p);
            break;
        }
        ++p;
        switch (conversion) {
            case u'd':
            case u'i': {
                long long v = longLong ? va_arg(args, long long) : va_arg(args, int);
                // Negating in unsigned arithmetic also works for the lowest long long, whose
                // magnitude has no signed form.
                unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                                     : static_cast<unsigned long long>(v);
                appendNumber(out, magnitude, 10, false, v < 0, width, zeroPad, leftAlign);
                break;
            }
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                unsigned long long v =
                    longLong ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
                unsigned radix = conversion == u'u' ? 10 : conversion == u'o' ? 8 : 16;
                appendNumber(out, v, radix, conversion == u'X', false, width, zeroPad, leftAlign);
                break;
            }
            case u'p': {
                auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
                // Pointers ignore the given flags and width: at least eight upper-case digits, so
                // 0x1A2B prints as "00001A2B".
                appendNumber(out, v, 16, true, false, 8, true, false);
                break;
            }
            case u'c': {
                char16_t c = static_cast<char16_t>(va_arg(args, int));
                appendText(out, std::u16string_view(&c, 1), width, -1, leftAlign);
                break;
            }
            case u's': {
                const wchar_t* s = va_arg(args, const wchar_t*);
                // A null text prints as "(null)", still subject to width and precision.
                appendText(out, s ? sim::wview(s) : std::u16string_view(u"(null)"), width,
                           precision, leftAlign);
                break;
            }
            case u'S': {
                const char* s = va_arg(args, const char*);
                std::u16string wide = sim::toWide(s ? s : "(null)");
                appendText(out, wide, width, precision, leftAlign);
                break;
            }
            case u'%':
                out.push_back(u'%');
                break;
            default:
                // No argument is taken for an unknown conversion, so later ones stay in step.
                out.append(start, p);
                break;  // unknown: shown as written
        }
    }
    return out;
}

}  // namespace zan::host

DWORD TextLength(const WCHAR* text) {
    return static_cast<DWORD>(zan::sim::wideLength(text));
}

int TextCompareN(const WCHAR* a, const WCHAR* b, DWORD count) {
    // Null sorts before any text, and two nulls are equal.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (DWORD i = 0; i < count; ++i) {
        auto ca = static_cast<unsigned short>(a[i]);
        auto cb = static_cast<unsigned short>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

void TextCopyN(WCHAR* destination, const WCHAR* source, DWORD count) {
    if (!destination) return;
    DWORD i = 0;
    if (source) {
        for (; i < count && source[i] != 0; ++i) destination[i] = source[i];
    }
    // The rest of the field is zeroed, but a source of count units or more leaves no terminator:
    // with count 4, "ab" gets two zeros and "abcd" none.
    for (; i < count; ++i) destination[i] = 0;
}

int TextFormatN(WCHAR* destination, DWORD capacity, const WCHAR* format, ...) {
    if (!destination || capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    std::u16string text = zan::host::formatWide(format, args);
    va_end(args);
    // The terminator needs a place too. With capacity 4, "abc" fits and returns 3, while "abcd"
    // stores "abc" and returns -1; the result is terminated either way.
    bool truncated = text.size() >= capacity;
    std::size_t n = truncated ? capacity - 1 : text.size();
    std::memcpy(destination, text.data(), n * sizeof(WCHAR));
    destination[n] = 0;
    return truncated ? -1 : static_cast<int>(n);
}

// No capacity is passed, so the caller must provide room for the digits and terminator: 33 units
// for a 32-bit value in radix 2. A radix outside 2 to 36 gives empty text.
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
        // Remainders arrive lowest first: 254 in radix 16 yields E, then F, and the copy below
        // reverses them to "FE".
        digits[n++] = static_cast<WCHAR>(d < 10 ? L'0' + d : L'A' + d - 10);
        value /= radix;
    } while (value != 0);
    int i = 0;
    while (n > 0) destination[i++] = digits[--n];
    destination[i] = 0;
    return destination;
}

void MemCopy(void* destination, const void* source, DWORD size) {
    // Overlapping blocks are copied correctly, as memmove allows them.
    if (size) std::memmove(destination, source, size);
}

void MemFill(void* destination, BYTE value, DWORD size) {
    if (size) std::memset(destination, value, size);
}

void DebugOut(const WCHAR* format, ...) {
    // Charged before the clock is read, so the logged time includes the cost of this call.
    zan::host::chargeCall();
    va_list args;
    va_start(args, format);
    std::u16string text = zan::host::formatWide(format, args);
    va_end(args);
    auto& k = zan::host::kernel();
    zan::host::device().debug().add(k.now(), k.threadName(k.current()), zan::sim::toUtf8(text));
}
