#include "sim/json_fields.h"

namespace zan::sim::json_fields {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reason follows.
std::string reasonOf(const nlohmann::json::exception& e) {
    std::string why = e.what();
    if (auto pos = why.find("] "); pos != std::string::npos) why = why.substr(pos + 2);
    return why;
}

// The deepest nesting of arrays and objects, counted outside strings, stopping once it passes
// limit. Linear, and needs no stack of its own.
std::size_t nesting(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

nlohmann::json parse(std::string_view text, std::size_t maxDepth) {
    if (nesting(text, maxDepth) > maxDepth) {
        fail("", "nesting deeper than " + std::to_string(maxDepth) + " levels");
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        fail("", "malformed JSON: " + reasonOf(e));
    } catch (const nlohmann::json::exception& e) {
        fail("", reasonOf(e));  // a number beyond the range of a double
    }
}

}  // namespace zan::sim::json_fields
