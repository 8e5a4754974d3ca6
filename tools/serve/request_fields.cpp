/*
 * Reads typed values out of one JSON object and turns each fault into a BadRequest that starts
 * with the caller's prefix. Value lookups go through raw(), which records the name in taken_; the
 * optional accessors add checks of type and range, and the required ones call those and refuse an
 * absent field. finish() belongs after the last accessor, because a field not yet read counts as
 * unknown. The object is held by reference and must outlive the reader.
 */
#include "tools/serve/request_fields.h"

#include <cstdlib>

namespace zan::tools {

RequestFields::RequestFields(const nlohmann::json& object, std::string where)
    : object_(object), where_(std::move(where)) {
    // Without this test a null would pass as a request with no fields, since lookups find nothing
    // in it and finish() has nothing to walk.
    if (!object_.is_object()) throw BadRequest(where_ + ": a request must be a JSON object");
}

void RequestFields::fail(const std::string& field, const std::string& why) const {
    // With the prefix "read", fail("length", "x") gives "read: length: x" and fail("", "x") gives
    // "read: x".
    throw BadRequest(where_ + ": " + (field.empty() ? why : field + ": " + why));
}

// Does not mark the field as taken, so finish() still refuses a field that was only asked about
// here.
bool RequestFields::has(const char* name) const {
    return object_.contains(name);
}

const nlohmann::json* RequestFields::raw(const char* name) {
    auto it = object_.find(name);
    if (it == object_.end()) return nullptr;
    // A field whose value is null is present: it is recorded and comes back as a pointer to a null
    // value, not as nullptr.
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
    // The parser stores neither -1 nor 5.0 as unsigned, so both are refused before the comparison
    // with max.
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
        // One to eight digits after the prefix: "0x" is too short and "0x123456789" too long, so
        // the result fits 32 bits.
        bool ok = t.size() > 2 && t.size() <= 10 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
        // strtoul would accept a sign or stop quietly at a bad character, so each digit is checked
        // first.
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
        // Dividing the limit by the scale bounds the product, so n * u.scale cannot exceed
        // kMaxRequestTime; for _s the largest n is 864000.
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
