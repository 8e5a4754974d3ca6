// DebugOut on the target: one line, made on the stack by the platform's one formatter, sent with
// OutputDebugStringW. A longer line is cut, never split.
// ce_api.h first: text_format.h brings platform.h, whose macros must follow the SDK's headers.
// clang-format off
#include "platform/wince/ce_api.h"
#include "platform/text/text_format.h"
// clang-format on

void DebugOut(const WCHAR* format, ...) {
    WCHAR line[256];
    va_list args;
    va_start(args, format);
    TextFormatList(line, sizeof line / sizeof line[0], format, args);
    va_end(args);
    OutputDebugStringW(line);
}
