// The platform's one wide formatter, behind TextFormatN and each platform's DebugOut. It needs
// nothing of the operating system, so platform/host and platform/wince build this very source.
//
// Conversions: %d %i %u %x %X %o %c %s %S %p %%. %s and %c take wide text (a null text shows as
// "(null)"); %S, %hs and %hc narrow text, each byte one character; %ls, %ws, %lc and %wc wide
// text again. Flags '-' and '0' ('+', ' ' and '#' are read and ignored), a field width (or *,
// negative for left alignment), a precision for texts, and the size prefixes l, h, w and L
// (every number is a 32-bit word). %p is the pointer as eight capital hexadecimal digits. An
// unknown conversion is shown as written and takes no argument.
#ifndef ZAN_PLATFORM_TEXT_TEXT_FORMAT_H
#define ZAN_PLATFORM_TEXT_TEXT_FORMAT_H

#include <stdarg.h>

#include "platform/platform.h"

// Formats into destination, never writing more than capacity characters including the
// terminator (with capacity 0 or no destination, nothing is written). Gives the length of the
// whole text, so a result of capacity or more means the text was cut.
DWORD TextFormatList(WCHAR* destination, DWORD capacity, const WCHAR* format, va_list args);

#endif  // ZAN_PLATFORM_TEXT_TEXT_FORMAT_H
