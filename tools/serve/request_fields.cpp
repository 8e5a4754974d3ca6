#include "tools/serve/request_fields.h"

#include <cstdlib>

namespace zan::tools {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::vector<std::uint8_t> fromHex(const std::string& text, const std::string& where,
                                  std::size_t maxBytes) {
    if (text.size() % 2 != 0) {
        throw BadRequest(where + ": hex text of odd length " + std::to_string(text.size()));
    }
    if (text.size() / 2 > maxBytes) {
        throw BadRequest(where + ": " + std::to_string(text.size() / 2) +
                         " bytes is more than the limit of " + std::to_string(maxBytes));
    }
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            throw BadRequest(where + ": '" + text.substr(2 * i, 2) + "' at offset " +
                             std::to_string(2 * i) + " is not a hex byte");
        }
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return bytes;
}

RequestFields::RequestFields(const nlohmann::json& object, std::string where)
    : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) throw BadRequest(where_ + ": a request must be a JSON object");
}

void RequestFields::fail(const std::string& field, const std::string& why) const {
    throw BadRequest(where_ + ": " + (field.empty() ? why : field + ": " + why));
}

bool RequestFields::has(const char* name) const {
    return object_.contains(name);
}

const nlohmann::json* RequestFields::raw(const char* name) {
    auto it = object_.find(name);
    if (it == object_.end()) return nullptr;
    taken_.insert(name);
    return &*it;
}

std::optional<std::string> RequestFields::optionalText(const char* name) {
    const nlohmann::json* v = raw(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(name, "must be a text");
    return v->get<std::string>();
}

std::string RequestFields::text(const char* name) {
    auto v = optionalText(name);
    if (!v) fail("", std::string("needs the field '") + name + "'");
    return *v;
}

std::optional<std::uint64_t> RequestFields::optionalNumber(const char* name, std::uint64_t max) {
    const nlohmann::json* v = raw(name);
    if (!v) return std::nullopt;
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
        fail(name, "must be a whole number from 0 to " + std::to_string(max));
    }
    return v->get<std::uint64_t>();
}

std::uint64_t RequestFields::number(const char* name, std::uint64_t max) {
    auto v = optionalNumber(name, max);
    if (!v) fail("", std::string("needs the field '") + name + "'");
    return *v;
}

std::optional<std::uint32_t> RequestFields::optionalWord(const char* name) {
    const nlohmann::json* v = raw(name);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFu) {
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    if (v->is_string()) {
        std::string t = v->get<std::string>();
        bool ok = t.size() > 2 && t.size() <= 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        for (std::size_t i = 2; ok && i < t.size(); ++i) ok = hexDigit(t[i]) >= 0;
        if (ok) return static_cast<std::uint32_t>(std::strtoul(t.c_str() + 2, nullptr, 16));
    }
    fail(name, "must be a whole number from 0 to 4294967295 or a text 0x0 to 0xFFFFFFFF");
}

std::uint32_t RequestFields::word(const char* name) {
    auto v = optionalWord(name);
    if (!v) fail("", std::string("needs the field '") + name + "'");
    return *v;
}

std::optional<bool> RequestFields::optionalFlag(const char* name) {
    const nlohmann::json* v = raw(name);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail(name, "must be true or false");
    return v->get<bool>();
}

std::optional<std::vector<std::uint8_t>> RequestFields::optionalHex(const char* name,
                                                                    std::size_t maxBytes) {
    const nlohmann::json* v = raw(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(name, "must be a hex text");
    return fromHex(v->get<std::string>(), where_ + ": " + name, maxBytes);
}

std::vector<std::uint8_t> RequestFields::hex(const char* name, std::size_t maxBytes) {
    auto v = optionalHex(name, maxBytes);
    if (!v) fail("", std::string("needs the field '") + name + "'");
    return *v;
}

std::optional<sim::Nanos> RequestFields::optionalTime(const std::string& stem) {
    struct Unit {
        const char* suffix;
        sim::Nanos scale;
    };
    static const Unit units[] = {
        {"_ns", 1}, {"_us", sim::kMicrosecond}, {"_ms", sim::kMillisecond}, {"_s", sim::kSecond}};
    std::optional<sim::Nanos> result;
    std::string given;
    for (const Unit& u : units) {
        std::string name = stem + u.suffix;
        if (!has(name.c_str())) continue;
        if (result) fail("", "give only one of '" + given + "' and '" + name + "'");
        std::uint64_t n = number(name.c_str(), kMaxRequestTime / u.scale);
        result = n * u.scale;
        given = name;
    }
    return result;
}

sim::Nanos RequestFields::time(const std::string& stem) {
    auto t = optionalTime(stem);
    if (!t)
        fail("", "needs the field '" + stem + "_ns', '" + stem + "_us', '" + stem + "_ms' or '" +
                     stem + "_s'");
    return *t;
}

void RequestFields::finish() const {
    for (const auto& [name, value] : object_.items()) {
        if (!taken_.count(name)) fail("", "unknown field '" + name + "'");
    }
}

}  // namespace zan::tools
