// Wide texts of the target (16-bit wchar_t, UTF-16) on the host. glibc's wide functions assume a
// 32-bit wchar_t, so host code never uses them (nor std::wstring): it keeps UTF-16 in
// std::u16string and converts here.
#pragma once

#include <string>
#include <string_view>

namespace zan::sim {

std::u16string toWide(std::string_view utf8);
std::string toUtf8(std::u16string_view wide);
std::string toUtf8(const wchar_t* wide);  // null gives ""
std::size_t wideLength(const wchar_t* wide);
// A u16string as the driver's WCHAR* (the same 16-bit units).
inline const wchar_t* wptr(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
}
inline std::u16string_view wview(const wchar_t* s) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(s), wideLength(s));
}
// ASCII case-insensitive equality, as CE compares registry names and device names.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zan::sim
