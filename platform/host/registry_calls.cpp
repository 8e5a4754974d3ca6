// Registry, device-key and window-information calls of the platform interface on the simulated
// registry. Key handles are the registry's handle numbers carried in the REGKEY pointer; they are
// never dereferenced, so a bad or closed handle gives 6 and nothing worse.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_context.h"
#include "platform/platform.h"
#include "sim/registry.h"
#include "sim/wide.h"

using zan::sim::Registry;
namespace reg = zan::sim::reg;

namespace {

// Platform calls made outside a simulated thread (tools building a device) cost nothing.
void chargeIfSimulated() {
    if (zan::host::kernel().current() >= 0) zan::host::chargeCall();
}

Registry& registry() {
    return zan::host::device().registry();
}

REGKEY toKey(Registry::Handle handle) {
    return reinterpret_cast<REGKEY>(static_cast<std::uintptr_t>(handle));
}
Registry::Handle toHandle(REGKEY key) {
    return static_cast<Registry::Handle>(reinterpret_cast<std::uintptr_t>(key));
}

std::u16string_view view(const WCHAR* text) {
    return text ? zan::sim::wview(text) : std::u16string_view();
}

// Hexadecimal text with an optional 0x prefix; nothing when it holds no hex digit.
std::optional<DWORD> parseHex(const std::string& text) {
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    DWORD value = 0;
    std::size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        char c = text[i];
        DWORD d;
        if (c >= '0' && c <= '9') {
            d = DWORD(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = DWORD(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = DWORD(c - 'A' + 10);
        } else {
            break;
        }
        value = (value << 4) | d;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

DWORD dwordOf(const std::vector<std::uint8_t>& data) {
    return data[0] | (data[1] << 8) | (data[2] << 16) | (DWORD(data[3]) << 24);
}

}  // namespace

LONG KeyOpen(const WCHAR* path, REGKEY* key) {
    chargeIfSimulated();
    if (!path || !key) {
        if (key) *key = 0;
        return reg::kBadParameter;
    }
    Registry::Handle handle = 0;
    LONG result = LONG(registry().open(view(path), &handle));
    *key = toKey(handle);
    return result;
}

LONG KeyCreate(const WCHAR* path, REGKEY* key, DWORD* disposition) {
    chargeIfSimulated();
    if (!path || !key) {
        if (key) *key = 0;
        return reg::kBadParameter;
    }
    Registry::Handle handle = 0;
    std::uint32_t how = 0;
    LONG result = LONG(registry().create(view(path), &handle, &how));
    *key = toKey(handle);
    if (result == 0 && disposition) *disposition = how;
    return result;
}

LONG KeyQueryValue(REGKEY key, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size) {
    chargeIfSimulated();
    // The registry's words are 32-bit integers, the platform's DWORD is unsigned long: the same
    // words, other types. Null stays null.
    std::uint32_t typeWord = type ? *type : 0;
    std::uint32_t sizeWord = size ? *size : 0;
    LONG result = LONG(registry().queryValue(toHandle(key), view(name), type ? &typeWord : nullptr,
                                             data, size ? &sizeWord : nullptr));
    if (type) *type = typeWord;
    if (size) *size = sizeWord;
    return result;
}

LONG KeySetValue(REGKEY key, const WCHAR* name, DWORD type, const BYTE* data, DWORD size) {
    chargeIfSimulated();
    return LONG(registry().setValue(toHandle(key), view(name), type, data, size));
}

LONG KeyDeleteValue(REGKEY key, const WCHAR* name) {
    chargeIfSimulated();
    return LONG(registry().deleteValue(toHandle(key), view(name)));
}

LONG KeyEnumSubkey(REGKEY key, DWORD index, WCHAR* name, DWORD* length) {
    chargeIfSimulated();
    std::uint32_t lengthWord = length ? *length : 0;
    LONG result = LONG(registry().enumSubkey(
        toHandle(key), index, reinterpret_cast<char16_t*>(name), length ? &lengthWord : nullptr));
    if (length) *length = lengthWord;
    return result;
}

LONG KeyClose(REGKEY key) {
    chargeIfSimulated();
    return LONG(registry().close(toHandle(key)));
}

REGKEY OpenDeviceKey(const WCHAR* activeKeyPath) {
    chargeIfSimulated();
    if (!activeKeyPath) return 0;
    std::string active = zan::sim::toUtf8(activeKeyPath);
    std::optional<std::string> deviceKey = registry().getText(active, "Key");
    if (!deviceKey) return 0;
    Registry::Handle handle = 0;
    if (registry().open(zan::sim::toWide(*deviceKey), &handle) != reg::kSuccess) return 0;
    return toKey(handle);
}

// The I/O windows of a device key: "IoBase" as one dword (one window) or a list of hexadecimal
// texts (one window per text, at most six); "IoLen" as a dword (the length of every window) or a
// list of hexadecimal texts (per window). A missing "IoLen" gives length 0. Memory windows are
// not described by the simulated keys and stay 0.
LONG ReadWindowInfo(REGKEY deviceKey, WindowInfo* info) {
    chargeIfSimulated();
    if (!info || info->cbSize != sizeof(WindowInfo)) return reg::kBadParameter;
    std::string keyPath;
    if (std::uint32_t error = registry().handlePath(toHandle(deviceKey), &keyPath)) {
        return LONG(error);
    }
    const std::string* path = &keyPath;
    const DWORD maxWindows = sizeof(info->IoWindows) / sizeof(info->IoWindows[0]);
    std::vector<DWORD> bases;
    if (auto base = registry().getValue(*path, "IoBase")) {
        if (base->type == reg::kDword && base->data.size() == 4) {
            bases.push_back(dwordOf(base->data));
        } else if (base->type == reg::kTextList) {
            for (const std::string& text : zan::sim::decodeTextList(base->data)) {
                std::optional<DWORD> value = parseHex(text);
                if (!value) return reg::kBadParameter;
                if (bases.size() < maxWindows) bases.push_back(*value);
            }
        } else {
            return reg::kBadParameter;
        }
    }
    std::vector<DWORD> lengths;
    bool oneLength = false;
    if (auto len = registry().getValue(*path, "IoLen")) {
        if (len->type == reg::kDword && len->data.size() == 4) {
            lengths.push_back(dwordOf(len->data));
            oneLength = true;
        } else if (len->type == reg::kTextList) {
            for (const std::string& text : zan::sim::decodeTextList(len->data)) {
                std::optional<DWORD> value = parseHex(text);
                if (!value) return reg::kBadParameter;
                lengths.push_back(*value);
            }
        } else {
            return reg::kBadParameter;
        }
    }

    std::memset(info, 0, sizeof(WindowInfo));
    info->cbSize = sizeof(WindowInfo);
    info->dwNumIoWindows = DWORD(bases.size());
    for (std::size_t i = 0; i < bases.size(); ++i) {
        info->IoWindows[i].dwBase = bases[i];
        if (oneLength) {
            info->IoWindows[i].dwLen = lengths[0];
        } else if (i < lengths.size()) {
            info->IoWindows[i].dwLen = lengths[i];
        }
    }
    return reg::kSuccess;
}
