// DebugOut on the simulated device: the line, made by the platform's one formatter, goes to the
// device's debug log with its virtual time and thread. Lines have no length limit here.
#include <cstdarg>
#include <string>

#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "platform/text/text_format.h"
#include "sim/debug_log.h"
#include "sim/wide.h"

void DebugOut(const WCHAR* format, ...) {
    zan::host::chargeCall();
    WCHAR line[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    DWORD length = TextFormatList(line, sizeof line / sizeof line[0], format, args);
    std::u16string text;
    if (length < sizeof line / sizeof line[0]) {
        text.assign(reinterpret_cast<const char16_t*>(line), length);
    } else {
        text.resize(length);
        TextFormatList(reinterpret_cast<WCHAR*>(text.data()), length + 1, format, again);
    }
    va_end(again);
    va_end(args);
    auto& k = zan::host::kernel();
    zan::host::device().debug().add(k.now(), k.threadName(k.current()), zan::sim::toUtf8(text));
}
