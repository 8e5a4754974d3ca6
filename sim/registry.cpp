/*
 * Keeps an in-memory tree of keys whose named values are a type number plus raw bytes, reached by
 * path, by handle or as .reg text. Paths are split and walked down from the root, and the typed
 * setters and getters only encode or decode around one raw set and get. Methods ending in Locked
 * expect the caller to hold `mutex_`; the others take it and copy results out before letting go.
 * Loading .reg text calls the path methods line by line, while dumping walks the tree under one
 * lock. Handles share ownership of their key, so a deleted key outlives its removal while handles
 * remain.
 */
#include "sim/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "sim/json_fields.h"
#include "sim/wide.h"

namespace zan::sim {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// UTF-8 bytes above 0x7F become where char is signed.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares two names already lowered, counting every comparison for the registry's figure.
struct CountedEqual {
    // Points at the registry's own counter, shared by the indexes of all its keys. Even a plain
    // lookup may write to it, so reading methods need the registry's lock as much as writing ones
    // do.
    std::uint64_t* comparisons;
    bool operator()(const std::string& a, const std::string& b) const {
        ++*comparisons;
        return a == b;
    }
};

// Items in creation order, each found by its name without regard to ASCII case in constant
// time, so that a key of many values or many subkeys fills in time proportional to its size. A
// removal leaves a gap; the gaps are squeezed out once they are half the slots, and before an
// item is taken by its position.
template <class T>
class NamedItems {
  public:
    explicit NamedItems(std::uint64_t* comparisons)
        : index_(0, std::hash<std::string>(), CountedEqual{comparisons}) {}

    // The pointer aims into `slots_`, so a later add or squeeze can leave it dangling; use it
    // before either. For children the item is a shared_ptr, and the Key behind it stays where it
    // is.
    T* find(std::string_view name) {
        auto it = index_.find(lowered(name));
        return it == index_.end() ? nullptr : &*slots_[it->second].item;
    }
    // The name must not be there yet.
    T& add(std::string_view name, T item) {
        // emplace leaves an existing entry alone, so adding a name twice would append a slot that
        // no lookup reaches.
        std::string key = lowered(name);
        index_.emplace(key, slots_.size());
        slots_.push_back(Slot{std::move(key), std::move(item)});
        return *slots_.back().item;
    }
    // `name` may belong to the very item being removed, as when deleteKey passes key->name. It is
    // therefore read only by lowered(), before reset() can free it.
    bool erase(std::string_view name) {
        auto it = index_.find(lowered(name));
        if (it == index_.end()) return false;
        slots_[it->second].item.reset();
        index_.erase(it);
        // Squeezes once gaps outnumber the items left: with 4 slots the second removal leaves them
        // alone (4 > 4 is false) and the third squeezes (6 > 4). Waiting this long keeps the cost
        // of a removal constant on average.
        if (++gaps_ * 2 > slots_.size()) squeeze();
        return true;
    }

    std::size_t size() const { return slots_.size() - gaps_; }
    T& at(std::size_t position) {
        // A position equals a slot number only when there are no gaps. The caller must have
        // checked `position` against size().
        if (gaps_) squeeze();
        return *slots_[position].item;
    }
    template <class F>
    void forEach(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.item) f(*s.item);
        }
    }
    // Sorted by name without regard to case, as the .reg dump lists them.
    std::vector<const T*> sorted() const {
        std::vector<const Slot*> live;
        for (const Slot& s : slots_) {
            if (s.item) live.push_back(&s);
        }
        // Names are unique within one set, so the unstable sort still gives a single fixed order.
        std::sort(live.begin(), live.end(),
                  [](const Slot* a, const Slot* b) { return a->key < b->key; });
        std::vector<const T*> items;
        for (const Slot* s : live) items.push_back(&*s->item);
        return items;
    }

  private:
    struct Slot {
        std::string key;  // the name, lowered
        // Empty marks a gap; `index_` has no entry for such a slot.
        std::optional<T> item;
    };

    // Closes the gaps while keeping creation order: slots A, gap, C become A, C, and the index
    // entry of C changes from 2 to 1.
    void squeeze() {
        std::vector<Slot> kept;
        kept.reserve(size());
        for (Slot& s : slots_) {
            if (!s.item) continue;
            // Done before the move below, which would leave s.key unusable. A live item is already
            // in the index, so this overwrites its entry and inserts nothing.
            index_[s.key] = kept.size();
            kept.push_back(std::move(s));
        }
        slots_ = std::move(kept);
        gaps_ = 0;
    }

    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::size_t, std::hash<std::string>, CountedEqual> index_;
    std::size_t gaps_ = 0;
};

}  // namespace

// One node of the tree. A parent owns its children through shared_ptr and a child points back with
// a raw pointer, since owning links both ways would form a cycle that is never freed.
// enable_shared_from_this lets open and create turn the raw pointer from a walk into an owning one
// for the handle table.
struct Registry::Key : std::enable_shared_from_this<Registry::Key> {
    explicit Key(std::uint64_t* comparisons) : children(comparisons), values(comparisons) {}

    // Spelled as when the key was created; lookups use the lowered copy kept by the parent's
    // NamedItems.
    std::string name;
    // Null only for the root, which is how path() and deleteKey recognise it. A handle to a
    // deleted child can outlive its parent, so this link must not be followed once `deleted` is
    // set; keyOfLocked turns such keys away first.
    Key* parent = nullptr;
    // Never cleared. Creating the same path again makes a new Key, so old handles go on reporting
    // kKeyDeleted.
    bool deleted = false;
    NamedItems<std::shared_ptr<Key>> children;
    NamedItems<RegistryValue> values;

    Key* child(std::string_view wanted) {
        std::shared_ptr<Key>* c = children.find(wanted);
        return c ? c->get() : nullptr;
    }
    RegistryValue* value(std::string_view wanted) { return values.find(wanted); }
    // Builds the path from the root down by recursion. The root gives an empty string, which the
    // join leaves out, so a key b under a top-level key a gives a\b with no leading backslash.
    std::string path() const {
        if (!parent) return "";
        std::string above = parent->path();
        return above.empty() ? name : above + "\\" + name;
    }
};

namespace {

// Splits a path into its components. One trailing backslash is accepted; an empty component
// anywhere else (leading or doubled backslash) or more than kMaxKeyDepth components make the
// path invalid.
std::optional<std::vector<std::string>> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    // The empty path names the root and gives no components. A lone backslash is not the same: it
    // loses its suffix below, and the empty component that is left makes it invalid.
    if (path.empty()) return parts;
    if (path.back() == '\\') path.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('\\', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        // The depth is checked before adding, so exactly kMaxKeyDepth components still pass. As
        // keys are created only through such paths, this also bounds the recursion in markDeleted,
        // path() and dumpKey.
        if (part.empty() || parts.size() == reg::kMaxKeyDepth) return std::nullopt;
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Marks the whole subtree, because a handle may be open on any descendant and must report the
// deletion too.
void markDeleted(Registry::Key& key) {
    key.deleted = true;
    key.children.forEach([](const std::shared_ptr<Registry::Key>& c) { markDeleted(*c); });
}

// Joins bytes into little-endian UTF-16 units: 41 00 becomes 0x0041. An odd last byte is dropped,
// which is why formatData checks for an even size before relying on this.
std::vector<char16_t> unitsOf(const std::vector<std::uint8_t>& data) {
    std::vector<char16_t> units(data.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    return units;
}

// ---------------------------------------------------------------------------------------------
// .reg text
// ---------------------------------------------------------------------------------------------
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

// A text that a quoted .reg string can carry so that it reads back as the same UTF-16 units.
bool quotable(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        // Control characters have no escape in the quoted form, and a raw newline would end the
        // line when read back.
        if (u < 0x20) return false;
        // A high surrogate counts only with a low one right after it, as in D83D DE00; the pair is
        // then skipped as one. A lone half has no valid UTF-8 form, so such data must be dumped as
        // hex.
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
                return false;
            }
            ++i;
        } else if (u >= 0xDC00 && u < 0xE000) {
            return false;
        }
    }
    return true;
}

// Working byte by byte is enough for UTF-8, since the bytes of a multi-byte character are all
// above 0x7F and can't be mistaken for a quote or backslash.
std::string quote(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string hexBytes(const std::vector<std::uint8_t>& data) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        if (i) out.push_back(',');
        out += buf;
    }
    return out;
}

// The data part of a value line: the friendly form where it reads back to the same bytes.
std::string formatData(const RegistryValue& v) {
    // A kDword value can be stored with any number of bytes; other sizes fall through to the
    // hex(type) form, which keeps the length.
    if (v.type == reg::kDword && v.data.size() == 4) {
        char buf[16];
        // Only the top byte needs the cast: the others fit in an int after their shift, while a
        // byte of 0x80 or more shifted by 24 would reach the sign bit.
        std::uint32_t x =
            v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (std::uint32_t(v.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", x);
        return buf;
    }
    if (v.type == reg::kBinary) return "hex:" + hexBytes(v.data);
    // The check for empty data also protects the `units.size() - 1` and `units.back()` below.
    if ((v.type == reg::kText || v.type == reg::kTextList) && v.data.size() % 2 == 0 &&
        !v.data.empty()) {
        std::vector<char16_t> units = unitsOf(v.data);
        if (v.type == reg::kText) {
            std::u16string_view body(units.data(), units.size() - 1);
            // Exactly one zero, at the end, is what encodeText writes. Text without a terminator
            // or with a zero inside would read back as different bytes, so it goes out as hex.
            if (units.back() == 0 && body.find(char16_t(0)) == std::u16string_view::npos &&
                quotable(body)) {
                return quote(toUtf8(body));
            }
        } else if (units.back() == 0) {
            // Canonical list: non-empty texts each ended by a zero, then one closing zero.
            std::vector<std::string> texts;
            bool canonical = true;
            std::size_t i = 0;
            // Index of the zero that closes the list. For a 0 b 0 0 it is 4: the loop takes a,
            // moves to 2, takes b, moves to 4 and stops there. An empty list is a single zero, so
            // the loop doesn't run and the output is a bare multi_sz: prefix.
            const std::size_t closing = units.size() - 1;
            while (i < closing) {
                std::size_t end = i;
                while (units[end] != 0) ++end;
                std::u16string_view text(units.data() + i, end - i);
                // Reaching `closing` inside a text means its own terminator is the last unit and
                // the closing zero is absent, as in a 0 b 0. The scan for the zero can't run past
                // the end, because the last unit is known to be zero.
                if (text.empty() || end == closing || !quotable(text)) {
                    canonical = false;
                    break;
                }
                texts.push_back(toUtf8(text));
                i = end + 1;
            }
            if (canonical && i == closing) {
                std::string out = "multi_sz:";
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    if (k) out.push_back(',');
                    out += quote(texts[k]);
                }
                return out;
            }
        }
    }
    char buf[24];
    // The type is written in hex and parsed back in hex, so unusual types and malformed texts keep
    // both type and bytes. Even ffffffff needs only 14 characters here.
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    return buf + hexBytes(v.data);
}

// Applies .reg text to a registry one logical line at a time. A section line sets `section_`, and
// the value lines after it write to that key. Errors throw std::invalid_argument with the line
// number, and what earlier lines changed stays changed.
class RegParser {
  public:
    RegParser(Registry& registry, std::string_view text) : registry_(registry), text_(text) {}

    void run() {
        while (nextLine()) {
            std::string_view line = trim(line_);
            if (line.empty() || line[0] == ';') continue;
            // Header lines are skipped wherever they stand, and none is required.
            if (line == "REGEDIT4" || line.starts_with("Windows Registry Editor")) continue;
            if (line[0] == '[') {
                section(line);
            } else {
                valueLine(line);
            }
        }
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::invalid_argument(
            json_fields::oneLine("line " + std::to_string(line_number_) + ": " + why));
    }

    // Reads the next logical line: a line ending in a backslash continues on the next one
    // (long hex and text lists).
    bool nextLine() {
        if (pos_ >= text_.size()) return false;
        line_.clear();
        // Errors name the first physical line of a continued one, so the number is taken before
        // the loop moves on.
        line_number_ = next_line_number_;
        while (true) {
            std::size_t end = text_.find('\n', pos_);
            std::string_view raw = text_.substr(
                pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
            pos_ = end == std::string_view::npos ? text_.size() : end + 1;
            ++next_line_number_;
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            std::string_view body = trimRight(raw);
            // Drops the indentation of continued lines, so that a hex list broken after a comma
            // joins up again.
            if (!line_.empty()) body = trimLeft(body);
            // A backslash on the very last line has nothing to continue onto and stays in the
            // text. A quoted text that ends in a backslash isn't affected, since its line ends in
            // the closing quote.
            if (!body.empty() && body.back() == '\\' && pos_ < text_.size()) {
                line_.append(body.substr(0, body.size() - 1));
                continue;
            }
            line_.append(body);
            return true;
        }
    }

    static std::string_view trimLeft(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    }
    static std::string_view trimRight(std::string_view s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    }
    static std::string_view trim(std::string_view s) { return trimLeft(trimRight(s)); }

    void section(std::string_view line) {
        // Searches from the right so that a key name may itself contain a closing bracket.
        std::size_t close = line.rfind(']');
        if (close == std::string_view::npos || !trim(line.substr(close + 1)).empty()) {
            fail("section header without closing ']'");
        }
        std::string_view inside = line.substr(1, close - 1);
        bool remove = false;
        if (!inside.empty() && inside[0] == '-') {
            remove = true;
            inside.remove_prefix(1);
        }
        std::string_view path;
        // The root name is cut off here because registry paths are relative to it.
        // HKEY_LOCAL_MACHINE\A gives A, and the bare name gives the empty path. The backslash test
        // below keeps a longer name that merely starts with the root's name from matching.
        if (equalsIgnoreCase(inside, kRoot)) {
            path = "";
        } else if (inside.size() > kRoot.size() && inside[kRoot.size()] == '\\' &&
                   equalsIgnoreCase(inside.substr(0, kRoot.size()), kRoot)) {
            path = inside.substr(kRoot.size() + 1);
        } else {
            fail("only HKEY_LOCAL_MACHINE keys are supported");
        }
        // Checked first because deleteKey would only return false for a bad path, and the
        // exception from createKey would carry no line number.
        if (!splitPath(path)) fail("bad key path");
        if (remove) {
            registry_.deleteKey(path);
            // With no current section, a value line after a removed key fails instead of creating
            // the key again.
            section_.reset();
        } else {
            registry_.createKey(path);
            // Copied, because `path` is a view into `line_`, which the next line overwrites.
            section_ = std::string(path);
        }
    }

    // Parses a quoted text at s[i] (the opening quote), giving the text and moving i past it.
    std::string quoted(std::string_view s, std::size_t& i) const {
        std::string out;
        ++i;
        while (true) {
            if (i >= s.size()) fail("unterminated text");
            char c = s[i++];
            if (c == '"') return out;
            if (c == '\\') {
                // Undoes exactly what quote() writes; rejecting other escapes keeps an unescaped
                // path such as "C:\dir" from being misread silently.
                if (i >= s.size() || (s[i] != '\\' && s[i] != '"')) {
                    fail("unknown escape in text (only \\\\ and \\\" are allowed)");
                }
                c = s[i++];
            }
            out.push_back(c);
        }
    }

    std::vector<std::uint8_t> hexList(std::string_view s) const {
        std::vector<std::uint8_t> bytes;
        s = trim(s);
        // No bytes at all is valid and gives empty data. A trailing comma is not: it leaves an
        // empty last item, which fails below.
        if (s.empty()) return bytes;
        std::size_t i = 0;
        while (true) {
            std::size_t comma = s.find(',', i);
            std::string_view item = trim(
                s.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            // Checking the characters here keeps std::stoul from accepting what it otherwise
            // would, such as a sign, or from stopping early at a stray letter. One digit is
            // enough: 7 reads as 07.
            if (item.empty() || item.size() > 2 ||
                !std::isxdigit(static_cast<unsigned char>(item[0])) ||
                (item.size() == 2 && !std::isxdigit(static_cast<unsigned char>(item[1])))) {
                fail("bad hex byte '" + std::string(item) + "'");
            }
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(item), nullptr, 16)));
            if (comma == std::string_view::npos) break;
            i = comma + 1;
        }
        return bytes;
    }

    void valueLine(std::string_view line) {
        if (!section_) fail("value outside a key section");
        std::size_t i = 0;
        std::string name;
        // @ stands for the value with the empty name, so `name` stays empty; dumpKey writes it the
        // same way.
        if (line[0] == '@') {
            i = 1;
        } else if (line[0] == '"') {
            name = quoted(line, i);
        } else {
            fail("expected a quoted value name or @");
        }
        std::string_view rest = trimLeft(line.substr(i));
        if (rest.empty() || rest[0] != '=') fail("expected '=' after the value name");
        rest = trim(rest.substr(1));
        // An unquoted dash deletes the value, and deleting one that isn't there is no error. The
        // quoted text "-" is stored as usual.
        if (rest == "-") {
            registry_.deleteValue(*section_, name);
            return;
        }
        if (!rest.empty() && rest[0] == '"') {
            std::size_t j = 0;
            std::string text = quoted(rest, j);
            if (!trim(rest.substr(j)).empty()) fail("text followed by other characters");
            registry_.setText(*section_, name, text);
        } else if (rest.starts_with("dword:")) {
            std::string_view digits = trim(rest.substr(6));
            // Eight hex digits are the most that fit 32 bits, so the conversion below can't
            // overflow. The digits are hex without a prefix: dword:10 stores 16.
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                fail("dword needs 1 to 8 hex digits");
            }
            registry_.setDword(
                *section_, name,
                static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, 16)));
        } else if (rest.starts_with("multi_sz:")) {
            std::vector<std::string> texts;
            std::string_view items = trim(rest.substr(9));
            std::size_t j = 0;
            while (j < items.size()) {
                if (items[j] != '"') fail("multi_sz needs quoted texts separated by commas");
                texts.push_back(quoted(items, j));
                while (j < items.size() && (items[j] == ' ' || items[j] == '\t')) ++j;
                if (j < items.size()) {
                    if (items[j] != ',') fail("multi_sz needs quoted texts separated by commas");
                    ++j;
                    while (j < items.size() && (items[j] == ' ' || items[j] == '\t')) ++j;
                    // A comma promises another text, so the loop must not end quietly after one.
                    if (j >= items.size()) fail("multi_sz ends with a comma");
                }
            }
            registry_.setTextList(*section_, name, texts);
        } else if (rest.starts_with("hex:")) {
            registry_.setBinary(*section_, name, hexList(rest.substr(4)));
        } else if (rest.starts_with("hex(")) {
            std::size_t close = rest.find("):");
            // Takes an empty view when "):" is missing, so that the subtraction can't go wrong
            // before the check below reports the error.
            std::string_view type = rest.substr(4, close == std::string_view::npos ? 0 : close - 4);
            if (close == std::string_view::npos || type.empty() || type.size() > 8 ||
                !std::all_of(type.begin(), type.end(),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
                fail("hex(type) needs a hex type number and '):'");
            }
            // Stores the bytes as given, with no check that they suit the type; this is how
            // formatData's fallback form gets back in unchanged.
            registry_.setValue(
                *section_, name,
                static_cast<std::uint32_t>(std::stoul(std::string(type), nullptr, 16)),
                hexList(rest.substr(close + 2)));
        } else {
            fail("unknown value data '" + std::string(rest.substr(0, 20)) + "'");
        }
    }

    Registry& registry_;
    std::string_view text_;
    std::size_t pos_ = 0;
    int line_number_ = 0;  // first line of the logical line being parsed
    int next_line_number_ = 1;
    std::string line_;
    // Unset before the first section and after a removal; set but empty means the root.
    std::optional<std::string> section_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encodings
// ---------------------------------------------------------------------------------------------
namespace {
// Writes each unit low byte first and ends with one zero unit, so "A" becomes 41 00 00 00.
void appendUnits(std::vector<std::uint8_t>& out, std::u16string_view units) {
    for (char16_t u : units) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}
}  // namespace

std::vector<std::uint8_t> encodeText(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    appendUnits(out, toWide(utf8));
    return out;
}

// Each text brings its own terminator and one more zero unit closes the list: a and b give 61 00
// 00 00 62 00 00 00 00 00. No texts give just the two closing bytes.
std::vector<std::uint8_t> encodeTextList(const std::vector<std::string>& utf8) {
    std::vector<std::uint8_t> out;
    for (const auto& t : utf8) appendUnits(out, toWide(t));
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> encodeDword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Stops at the first zero unit. Without one, find returns npos and the whole data is taken, so
// unterminated text still decodes.
std::string decodeText(const std::vector<std::uint8_t>& data) {
    std::vector<char16_t> units = unitsOf(data);
    std::u16string_view view(units.data(), units.size());
    return toUtf8(view.substr(0, view.find(char16_t(0))));
}

// Accepts data without the closing zero, or with its last text unterminated, since both loops also
// stop at the end of the units. Nothing after the first empty text is read.
std::vector<std::string> decodeTextList(const std::vector<std::uint8_t>& data) {
    std::vector<char16_t> units = unitsOf(data);
    std::vector<std::string> texts;
    std::size_t i = 0;
    while (i < units.size()) {
        std::size_t end = i;
        while (end < units.size() && units[end] != 0) ++end;
        if (end == i) break;  // the closing empty text
        texts.push_back(toUtf8(std::u16string_view(units.data() + i, end - i)));
        i = end + 1;
    }
    return texts;
}

// ---------------------------------------------------------------------------------------------
// Tree
// ---------------------------------------------------------------------------------------------
Registry::Registry() : root_(std::make_shared<Key>(&comparisons_)) {}
Registry::~Registry() = default;

// Returns null both for an invalid path and for a missing key; open tells the two apart by calling
// splitPath first. The pointer holds only while the lock does, unless the caller takes shared
// ownership.
Registry::Key* Registry::findLocked(std::string_view path) const {
    auto parts = splitPath(path);
    if (!parts) return nullptr;
    Key* key = root_.get();
    for (const auto& part : *parts) {
        key = key->child(part);
        if (!key) return nullptr;
    }
    return key;
}

// Walks down like findLocked but adds missing keys on the way. The whole path is checked first, so
// an invalid one creates nothing and leaves `created` untouched.
Registry::Key* Registry::createLocked(std::string_view path, bool* created) {
    auto parts = splitPath(path);
    if (!parts) return nullptr;
    if (created) *created = false;
    Key* key = root_.get();
    for (const auto& part : *parts) {
        Key* next = key->child(part);
        if (!next) {
            auto made = std::make_shared<Key>(&comparisons_);
            made->name = part;
            made->parent = key;
            // Taken before `made` is moved into the parent, which leaves it null.
            next = made.get();
            key->children.add(part, std::move(made));
            // True if at least one component was new, even when the keys above it existed.
            if (created) *created = true;
        }
        key = next;
    }
    return key;
}

void Registry::setValueLocked(Key& key, std::string_view name, std::uint32_t type,
                              std::vector<std::uint8_t> data) {
    // Overwriting keeps the value's place in creation order and the spelling of its first name;
    // setting "ABC" over "abc" still lists "abc".
    if (RegistryValue* v = key.value(name)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    key.values.add(name, RegistryValue{std::string(name), type, std::move(data)});
}

void Registry::setValue(std::string_view path, std::string_view name, std::uint32_t type,
                        std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Missing keys along the path are created, so a null result can only mean an invalid path.
    Key* key = createLocked(path, nullptr);
    if (!key) throw std::invalid_argument("bad registry path '" + std::string(path) + "'");
    setValueLocked(*key, name, type, std::move(data));
}

void Registry::setText(std::string_view path, std::string_view name, std::string_view text) {
    setValue(path, name, reg::kText, encodeText(text));
}
void Registry::setDword(std::string_view path, std::string_view name, std::uint32_t value) {
    setValue(path, name, reg::kDword, encodeDword(value));
}
void Registry::setTextList(std::string_view path, std::string_view name,
                           const std::vector<std::string>& texts) {
    setValue(path, name, reg::kTextList, encodeTextList(texts));
}
void Registry::setBinary(std::string_view path, std::string_view name,
                         const std::vector<std::uint8_t>& data) {
    setValue(path, name, reg::kBinary, data);
}

std::optional<RegistryValue> Registry::getValue(std::string_view path,
                                                std::string_view name) const {
    std::lock_guard lock(mutex_);
    Key* key = findLocked(path);
    if (!key) return std::nullopt;
    RegistryValue* v = key->value(name);
    if (!v) return std::nullopt;
    // Returns a copy, since the value behind the pointer may change or move once the lock is
    // released.
    return *v;
}

std::optional<std::string> Registry::getText(std::string_view path, std::string_view name) const {
    auto v = getValue(path, name);
    if (!v || v->type != reg::kText) return std::nullopt;
    return decodeText(v->data);
}

std::optional<std::uint32_t> Registry::getDword(std::string_view path,
                                                std::string_view name) const {
    auto v = getValue(path, name);
    // The type alone doesn't promise four bytes, because setValue stores any data under any type;
    // the size must be checked before indexing.
    if (!v || v->type != reg::kDword || v->data.size() != 4) return std::nullopt;
    return v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) | (std::uint32_t(v->data[3]) << 24);
}

std::optional<std::vector<std::string>> Registry::getTextList(std::string_view path,
                                                              std::string_view name) const {
    auto v = getValue(path, name);
    if (!v || v->type != reg::kTextList) return std::nullopt;
    return decodeTextList(v->data);
}

std::optional<std::vector<std::uint8_t>> Registry::getBinary(std::string_view path,
                                                             std::string_view name) const {
    auto v = getValue(path, name);
    if (!v || v->type != reg::kBinary) return std::nullopt;
    return v->data;
}

std::vector<RegistryValue> Registry::values(std::string_view path) const {
    std::lock_guard lock(mutex_);
    Key* key = findLocked(path);
    std::vector<RegistryValue> values;
    // Lists in creation order. A missing key gives the same empty result as a key without values.
    if (key) key->values.forEach([&](const RegistryValue& v) { values.push_back(v); });
    return values;
}

bool Registry::keyExists(std::string_view path) const {
    std::lock_guard lock(mutex_);
    return findLocked(path) != nullptr;
}

bool Registry::valueExists(std::string_view path, std::string_view name) const {
    return getValue(path, name).has_value();
}

void Registry::createKey(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (!createLocked(path, nullptr)) {
        throw std::invalid_argument("bad registry path '" + std::string(path) + "'");
    }
}

bool Registry::deleteKey(std::string_view path) {
    std::lock_guard lock(mutex_);
    Key* key = findLocked(path);
    // The root has no parent to be removed from, so it can't be deleted.
    if (!key || !key->parent) return false;
    // Must come before the erase, which drops the parent's reference and may free the key at once.
    // `key` is not touched afterwards.
    markDeleted(*key);
    key->parent->children.erase(key->name);
    return true;
}

bool Registry::deleteValue(std::string_view path, std::string_view name) {
    std::lock_guard lock(mutex_);
    Key* key = findLocked(path);
    return key && key->values.erase(name);
}

std::vector<std::string> Registry::subkeys(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (Key* key = findLocked(path)) {
        key->children.forEach([&](const std::shared_ptr<Key>& c) { names.push_back(c->name); });
    }
    return names;
}

// ---------------------------------------------------------------------------------------------
// .reg dump and load
// ---------------------------------------------------------------------------------------------
namespace {
// Writes the key's own section before its children's, depth first. Names are sorted, so the output
// doesn't depend on creation order.
void dumpKey(const Registry::Key& key, std::string& out) {
    if (!out.empty()) out += "\n";
    std::string path = key.path();
    // The header holds the full path from the root, so the dump of a subtree loads back to the
    // same place.
    out += "[" + std::string(kRoot) + (path.empty() ? "" : "\\" + path) + "]\n";
    for (const RegistryValue* v : key.values.sorted()) {
        out += (v->name.empty() ? std::string("@") : quote(v->name)) + "=" + formatData(*v) + "\n";
    }
    for (const auto* child : key.children.sorted()) dumpKey(**child, out);
}
}  // namespace

// A missing key or bad path gives an empty string, whereas an existing key without values still
// gives its header line.
std::string Registry::dumpReg(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::string out;
    if (Key* key = findLocked(path)) dumpKey(*key, out);
    return out;
}

// Takes no lock itself; each parsed line locks through the method it calls. Other threads can
// therefore see a half-loaded state.
void Registry::loadReg(std::string_view text) {
    RegParser(*this, text).run();
}

// ---------------------------------------------------------------------------------------------
// Handle API
// ---------------------------------------------------------------------------------------------
Registry::Key* Registry::keyOfLocked(Handle handle, std::uint32_t* error) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        *error = reg::kBadHandle;
        return nullptr;
    }
    // The handle stays in the table after its key is deleted, so the caller gets kKeyDeleted
    // rather than kBadHandle until it closes the handle.
    if (it->second->deleted) {
        *error = reg::kKeyDeleted;
        return nullptr;
    }
    *error = reg::kSuccess;
    return it->second.get();
}

// Each call adds a new handle, even for a key that is already open, and each must be closed on its
// own. The output is zeroed first, so it is 0 after any later failure.
std::uint32_t Registry::open(std::u16string_view path, Handle* handle) {
    if (!handle) return reg::kBadParameter;
    *handle = 0;
    std::lock_guard lock(mutex_);
    std::string utf8 = toUtf8(path);
    if (!splitPath(utf8)) return reg::kBadParameter;
    Key* key = findLocked(utf8);
    if (!key) return reg::kNotFound;
    *handle = next_handle_++;
    // Shares ownership with the tree; without this, deleting the key would leave the handle
    // pointing at freed memory.
    handles_[*handle] = key->shared_from_this();
    return reg::kSuccess;
}

std::uint32_t Registry::create(std::u16string_view path, Handle* handle,
                               std::uint32_t* disposition) {
    if (!handle) return reg::kBadParameter;
    *handle = 0;
    std::lock_guard lock(mutex_);
    bool created = false;
    Key* key = createLocked(toUtf8(path), &created);
    if (!key) return reg::kBadParameter;
    *handle = next_handle_++;
    handles_[*handle] = key->shared_from_this();
    // Written only on success: for A\B where A exists and B doesn't it is 1, and where both exist
    // it is 2.
    if (disposition) *disposition = created ? 1 : 2;
    return reg::kSuccess;
}

// Doesn't look at the key, so a handle to a deleted key closes normally. If the tree no longer
// holds the key, dropping the last reference frees it.
std::uint32_t Registry::close(Handle handle) {
    std::lock_guard lock(mutex_);
    return handles_.erase(handle) ? reg::kSuccess : reg::kBadHandle;
}

bool Registry::validHandle(Handle handle) const {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    return keyOfLocked(handle, &error) != nullptr;
}

// `path` is written only when the result is kSuccess and may be null to test the handle alone.
std::uint32_t Registry::handlePath(Handle handle, std::string* path) const {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    Key* key = keyOfLocked(handle, &error);
    if (key && path) *path = key->path();
    return error;
}

// `size` is the buffer's capacity on entry and the value's size on return. Null `data` asks for
// the size alone.
std::uint32_t Registry::queryValue(Handle handle, std::u16string_view name, std::uint32_t* type,
                                   std::uint8_t* data, std::uint32_t* size) {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    Key* key = keyOfLocked(handle, &error);
    if (!key) return error;
    if (!size) return reg::kBadParameter;
    RegistryValue* v = key->value(toUtf8(name));
    if (!v) return reg::kNotFound;
    // Set before the buffer is checked, so the caller learns the type even when the result is
    // kMoreData.
    if (type) *type = v->type;
    std::uint32_t needed = static_cast<std::uint32_t>(v->data.size());
    if (!data) {
        *size = needed;
        return reg::kSuccess;
    }
    // Nothing is copied in part: a 4-byte value with a capacity of 2 returns kMoreData, sets
    // `size` to 4 and leaves the buffer alone.
    if (*size < needed) {
        *size = needed;
        return reg::kMoreData;
    }
    // An empty vector may give a null data(), which memcpy must not be passed even for zero bytes.
    if (needed) std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return reg::kSuccess;
}

std::uint32_t Registry::setValue(Handle handle, std::u16string_view name, std::uint32_t type,
                                 const std::uint8_t* data, std::uint32_t size) {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    Key* key = keyOfLocked(handle, &error);
    if (!key) return error;
    // Null data is accepted only with size 0, which stores an empty value.
    if (!data && size != 0) return reg::kBadParameter;
    std::vector<std::uint8_t> bytes(data, data + size);
    setValueLocked(*key, toUtf8(name), type, std::move(bytes));
    return reg::kSuccess;
}

std::uint32_t Registry::deleteValue(Handle handle, std::u16string_view name) {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    Key* key = keyOfLocked(handle, &error);
    if (!key) return error;
    return key->values.erase(toUtf8(name)) ? reg::kSuccess : reg::kNotFound;
}

// Positions follow creation order and shift when a subkey is deleted: after removing number 0, the
// former number 1 answers to 0. A caller deleting as it goes should keep asking for 0 or count
// down.
std::uint32_t Registry::enumSubkey(Handle handle, std::uint32_t index, char16_t* name,
                                   std::uint32_t* length) {
    std::lock_guard lock(mutex_);
    std::uint32_t error;
    Key* key = keyOfLocked(handle, &error);
    if (!key) return error;
    if (!name || !length) return reg::kBadParameter;
    if (index >= key->children.size()) return reg::kNoMoreItems;
    // Lengths are in UTF-16 units, not in the UTF-8 bytes the name is stored as.
    std::u16string wide = toWide(key->children.at(index)->name);
    std::uint32_t chars = static_cast<std::uint32_t>(wide.size());
    // The capacity must include the terminator, but the length reported back doesn't. For "Run" a
    // capacity of 3 returns kMoreData with 3, and the call needs 4 to succeed.
    if (*length < chars + 1) {
        *length = chars;
        return reg::kMoreData;
    }
    std::copy(wide.begin(), wide.end(), name);
    name[chars] = 0;
    *length = chars;
    return reg::kSuccess;
}

// Takes the lock because lookups on other threads change the counter while holding it.
std::uint64_t Registry::nameComparisons() const {
    std::lock_guard lock(mutex_);
    return comparisons_;
}

// Counts handles, not keys: one key opened twice counts twice, and handles to deleted keys count
// until closed.
std::size_t Registry::openHandles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

}  // namespace zan::sim
