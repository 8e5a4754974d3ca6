// DebugOut on the target: one line, made on the stack by the platform's one formatter, sent with
// OutputDebugStringW. A longer line is cut, never split.
#include "platform/text/text_format.h"
#include "platform/wince/ce_api.h"

void DebugOut(const WCHAR* format, ...) {
    WCHAR line[256];
    va_list args;
    va_start(args, format);
    TextFormatList(line, sizeof line / sizeof line[0], format, args);
    va_end(args);
    OutputDebugStringW(line);
}
