// The wide formatter behind DebugOut and TextFormatN: %d %i %u %x %X %c %s (wide text) %S
// (narrow text) %p %%, with '-' and '0' flags, field width (or *), precision for texts and an
// ignored l/h/w size prefix.
#pragma once

#include <cstdarg>
#include <string>

namespace zan::host {

std::u16string formatWide(const wchar_t* format, va_list args);

}  // namespace zan::host
