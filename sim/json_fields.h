// Checking board and request JSON field by field. Every fault throws std::invalid_argument with a
// one-line reason that names the field as a path, e.g. "cards[2].uarts[0].peer: unknown field 'x'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zan::sim::json_fields {

// A reason quotes names and texts from the input as they are; a line break or another control
// character among them is written as an escape, so that the reason stays one line.
inline std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

[[noreturn]] inline void fail(const std::string& where, const std::string& why) {
    throw std::invalid_argument(oneLine(where.empty() ? why : where + ": " + why));
}

// The object has no field outside `known`.
inline void onlyFields(const nlohmann::json& object, const std::string& where,
                       std::initializer_list<std::string_view> known) {
    if (!object.is_object()) fail(where, "must be an object");
    for (const auto& [name, value] : object.items()) {
        bool ok = false;
        for (std::string_view k : known) ok = ok || name == k;
        if (!ok) fail(where, "unknown field '" + name + "'");
    }
}

// A whole number not below 0 (JSON built in code gives signed integers, parsed JSON unsigned).
inline bool wholeNumber(const nlohmann::json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

inline std::uint64_t number(const nlohmann::json& v, const std::string& where, std::uint64_t max) {
    if (!wholeNumber(v) || v.get<std::uint64_t>() > max) {
        fail(where, "must be a whole number from 0 to " + std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

inline std::string text(const nlohmann::json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "must be a text");
    return v.get<std::string>();
}

inline bool flag(const nlohmann::json& v, const std::string& where) {
    if (!v.is_boolean()) fail(where, "must be true or false");
    return v.get<bool>();
}

// How deep arrays and objects may nest in a board or a request. Copying, comparing and writing
// a JSON value recurse once per level, so an unbounded depth would exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

// Parses JSON text that nests at most maxDepth levels. Throws std::invalid_argument with a
// one-line reason: "malformed JSON: ...", "number overflow parsing '1e400'" (a number beyond
// the range of a double), or "nesting deeper than 64 levels".
nlohmann::json parse(std::string_view text, std::size_t maxDepth = kMaxDepth);

}  // namespace zan::sim::json_fields
