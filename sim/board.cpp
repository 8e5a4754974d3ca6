/*
 * Turns a JSON description of a simulated board into a device that can be booted. Each apply
 * function walks one section of the description and takes a pointer to its target: with null it
 * only checks, with a real registry or device manager it checks and writes. buildBoard uses both
 * modes, first a dry run over the sections handled here, then the same functions for real, so an
 * error in one of those sections is reported before the device is touched. bootBoard builds the
 * board and then activates its cards one after another on a simulated thread.
 */
#include "sim/board.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sim/device_manager.h"
#include "sim/hw/board_hardware.h"
#include "sim/json_fields.h"
#include "sim/registry.h"
#include "sim/wide.h"

namespace zan::sim {

namespace {

using nlohmann::json;

using json_fields::fail;
using json_fields::onlyFields;

// An absent optional field and a field holding "" both come back as "", so a caller that must
// refuse empty text tests for it itself, as applyActive does for the name. A field that is present
// but null is not a text and is refused even when optional.
std::string textField(const json& object, const char* name, const std::string& where,
                      bool required) {
    auto it = object.find(name);
    if (it == object.end()) {
        if (required) fail(where, std::string("needs the field '") + name + "'");
        return "";
    }
    if (!it->is_string()) fail(where + "." + name, "must be a text");
    return it->get<std::string>();
}

// A key path under HKLM: components joined by single backslashes.
void checkKeyPath(const std::string& path, const std::string& where) {
    if (path.empty() || path.front() == '\\' || path.back() == '\\' ||
        path.find("\\\\") != std::string::npos) {
        fail(where, "'" + path + "' is not a registry key path");
    }
    // A path has one component more than it has backslashes, hence >= and not >: if the limit were
    // 3, "a\b\c" with two backslashes would pass and "a\b\c\d" with three would be refused.
    if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) >= reg::kMaxKeyDepth) {
        fail(where, "a key path has at most " + std::to_string(reg::kMaxKeyDepth) + " components");
    }
}

std::uint64_t unsignedField(const json& value, const std::string& where, std::uint64_t max) {
    // The JSON library marks a parsed number as unsigned only when it is written as a whole number
    // without a sign, so -1 and 3.0 both fail here. The type is tested first, so that get is not
    // asked to convert a text or an object.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max) {
        fail(where, "must be a whole number from 0 to " + std::to_string(max));
    }
    return value.get<std::uint64_t>();
}

// A registry value from JSON: a number is a dword, a text a text, an array of texts a list of
// texts; null means no value.
std::optional<RegistryValue> valueFromJson(const std::string& name, const json& v,
                                           const std::string& where) {
    if (v.is_null()) return std::nullopt;
    // Any number enters this branch, negative and fractional ones too, so that unsignedField
    // refuses them with the message about the range rather than the general one at the end.
    if (v.is_number()) {
        return RegistryValue{name, reg::kDword,
                             encodeDword(std::uint32_t(unsignedField(v, where, 0xFFFFFFFFu)))};
    }
    if (v.is_string()) return RegistryValue{name, reg::kText, encodeText(v.get<std::string>())};
    if (v.is_array()) {
        std::vector<std::string> texts;
        for (const json& item : v) {
            if (!item.is_string()) fail(where, "a list value must hold only texts");
            texts.push_back(item.get<std::string>());
        }
        return RegistryValue{name, reg::kTextList, encodeTextList(texts)};
    }
    // Nothing is returned after this call: the function relies on fail leaving by an exception.
    fail(where, "must be a number, a text or a list of texts");
}

// Writes (or, for null, removes) each value of a JSON object into one key.
void writeValues(Registry* registry, const std::string& key, const json& values,
                 const std::string& where) {
    if (!values.is_object()) fail(where, "must be an object of values");
    for (const auto& [name, v] : values.items()) {
        // The value is converted before the test for a null registry, so a dry run finds the same
        // errors as a real one.
        std::optional<RegistryValue> value = valueFromJson(name, v, where + "." + name);
        if (!registry) continue;
        if (value) {
            registry->setValue(key, name, value->type, value->data);
        } else {
            registry->deleteValue(key, name);
        }
    }
}

// Expects a text or an array, which applyRegistry has made sure of. Each list item gets its own
// line end, so ["a", "b"] becomes "a\nb\n".
std::string regText(const json& registry) {
    if (registry.is_string()) return registry.get<std::string>();
    std::string text;
    for (const json& line : registry) {
        if (!line.is_string()) fail("registry", "a list of .reg lines must hold only texts");
        text += line.get<std::string>() + "\n";
    }
    return text;
}

// The board's "registry": .reg text (one text or a list of lines) or {key path: {values}}.
// With registry null only checks.
void applyRegistry(Registry* registry, const json& board) {
    auto it = board.find("registry");
    if (it == board.end()) return;
    const json& r = *it;
    if (r.is_string() || r.is_array()) {
        // A dry run still has to parse the text to find its errors, so it loads it into this
        // registry, which is dropped on return.
        Registry scratch;
        std::string text = regText(r);
        try {
            (registry ? *registry : scratch).loadReg(text);
        } catch (const std::invalid_argument& e) {
            fail("registry", e.what());
        }
        return;
    }
    if (!r.is_object()) fail("registry", "must be .reg text, a list of .reg lines or an object");
    for (const auto& [path, values] : r.items()) {
        checkKeyPath(path, "registry");
        // Done apart from the values, so that a path with an empty object still gets its key.
        if (registry) registry->createKey(path);
        writeValues(registry, path, values, "registry." + path);
    }
}

// Cuts the name before its first digit or colon: "COM1:" gives "COM". A name with neither is its
// own prefix, and one that starts with a digit gives an empty prefix.
std::string prefixOfName(const std::string& name) {
    std::size_t end = name.find_first_of("0123456789:");
    return name.substr(0, end);
}

void applyActive(DeviceManager* devices, const json& board) {
    auto it = board.find("active");
    if (it == board.end()) return;
    if (!it->is_array()) fail("active", "must be a list");
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& entry = (*it)[i];
        std::string where = "active[" + std::to_string(i) + "]";
        onlyFields(entry, where, {"name", "key", "prefix"});
        std::string name = textField(entry, "name", where, true);
        if (name.empty()) fail(where + ".name", "must not be empty");
        std::string key = textField(entry, "key", where, true);
        checkKeyPath(key, where + ".key");
        std::string prefix = textField(entry, "prefix", where, false);
        // A prefix given as "" counts as left out and is derived from the name too.
        if (prefix.empty()) prefix = prefixOfName(name);
        if (devices) devices->addExisting(name, key, prefix);
    }
}

void applyCards(Registry* registry, const json& board) {
    auto it = board.find("cards");
    if (it == board.end()) return;
    if (!it->is_array()) fail("cards", "must be a list");
    std::set<std::string> names;  // lowered: names compare without regard to case
    for (std::size_t i = 0; i < it->size(); ++i) {
        const json& card = (*it)[i];
        std::string where = "cards[" + std::to_string(i) + "]";
        onlyFields(card, where, {"name", "values", "uarts", "parallel"});
        std::string name = textField(card, "name", where, true);
        // The name becomes one component of a registry path.
        if (name.empty() || name.find_first_of("\\/") != std::string::npos ||
            std::any_of(name.begin(), name.end(), [](char c) { return c >= 0 && c < 0x20; })) {
            fail(where + ".name", "'" + name + "' must be a non-empty name without \\ or /");
        }
        std::string lowered = name;
        // The cast keeps bytes of 0x80 and above in tolower's range; a negative char would be
        // undefined behaviour there.
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // insert reports false when the lowered name is already in the set, so "Card" and "card"
        // clash.
        if (!names.insert(lowered).second) fail(where + ".name", "'" + name + "' is used twice");
        std::string key = cardKeyPath(name);
        if (registry) {
            registry->setText(key, "Dll", kCardLibrary);
            registry->setText(key, "Prefix", kCardPrefix);
        }
        // Written after Dll and Prefix, so a card's own values can replace these two, or remove
        // them with null.
        if (auto values = card.find("values"); values != card.end()) {
            writeValues(registry, key, *values, where + ".values");
        }
    }
}

// For a board that checkBoard has passed: at("name") throws on a card without a name. The order of
// the list is kept and becomes the order of activation in bootBoard.
std::vector<std::string> cardNames(const json& board) {
    std::vector<std::string> names;
    if (auto it = board.find("cards"); it != board.end()) {
        for (const json& card : *it) names.push_back(card.at("name").get<std::string>());
    }
    return names;
}

}  // namespace

// Hardware builders of the families not built yet: a board may still describe cards, only not
// their hardware. The real builders replace these at link time.
__attribute__((weak)) void buildUartHardware(Device&, const nlohmann::json& board) {
    if (auto cards = board.find("cards"); cards != board.end() && cards->is_array()) {
        for (const json& card : *cards) {
            // The mere presence of the field counts, so an empty list is refused as well.
            if (card.contains("uarts")) throw std::invalid_argument("uarts not supported yet");
        }
    }
}

__attribute__((weak)) void buildParallelHardware(Device&, const nlohmann::json& board) {
    if (auto cards = board.find("cards"); cards != board.end() && cards->is_array()) {
        for (const json& card : *cards) {
            if (card.contains("parallel"))
                throw std::invalid_argument("parallel not supported yet");
        }
    }
}

nlohmann::json readBoardFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("cannot read board file '" + path + "'");
    std::stringstream text;
    text << in.rdbuf();
    try {
        return json_fields::parse(text.str());
    } catch (const std::invalid_argument& e) {
        // Puts the path in front of the parser's message, which is given only the text and cannot
        // name the file.
        throw std::invalid_argument(path + ": " + e.what());
    }
}

// Fields that are left out keep the defaults of Timing. checkBoard calls this for its errors alone
// and drops the result.
Timing boardTiming(const nlohmann::json& board) {
    Timing t;
    auto it = board.find("timing");
    if (it == board.end()) return t;
    const json& timing = *it;
    onlyFields(timing, "timing",
               {"bus_cycle_ns", "call_cost_ns", "isr_latency_ns", "thread_switch_ns", "quantum_ms",
                "tick_start_ms"});
    auto get = [&](const char* name, std::uint64_t max) -> std::optional<std::uint64_t> {
        auto f = timing.find(name);
        if (f == timing.end()) return std::nullopt;
        return unsignedField(*f, std::string("timing.") + name, max);
    };
    // A thousand seconds, the ceiling for the two latencies; unlike the costs below, they may be
    // 0.
    constexpr std::uint64_t kMaxNs = 1000 * kSecond;
    // What a driver's busy-wait on a register or on the tick count costs is all that moves the
    // clock towards a run's limit: at zero cost such a wait never ends, and at a cost far below
    // any real bus it takes millions of host steps per virtual millisecond.
    auto cost = [&](const char* name, std::uint64_t min) -> std::optional<std::uint64_t> {
        auto f = timing.find(name);
        if (f == timing.end()) return std::nullopt;
        constexpr std::uint64_t kMaxCostNs = kMillisecond;
        if (!f->is_number_unsigned() || f->get<std::uint64_t>() < min ||
            f->get<std::uint64_t>() > kMaxCostNs) {
            fail(std::string("timing.") + name, "must be a whole number from " +
                                                    std::to_string(min) + " to " +
                                                    std::to_string(kMaxCostNs));
        }
        return f->get<std::uint64_t>();
    };
    if (auto v = cost("bus_cycle_ns", 100)) t.busCycle = *v;
    if (auto v = cost("call_cost_ns", 50)) t.callCost = *v;
    if (auto v = get("isr_latency_ns", kMaxNs)) t.isrLatency = *v;
    if (auto v = get("thread_switch_ns", kMaxNs)) t.threadSwitch = *v;
    // The largest quantum, 1000000 ms, is again a thousand seconds, and its product in nanoseconds
    // stays far within 64 bits.
    if (auto v = get("quantum_ms", 1000 * 1000)) {
        if (*v == 0) fail("timing.quantum_ms", "must be at least 1");
        t.quantum = *v * kMillisecond;
    }
    // The whole 32-bit range is allowed, so a run can begin close to the wrap: from 4294967290 the
    // count is back at 0 after 6 ms.
    if (auto v = get("tick_start_ms", 0xFFFFFFFFu)) t.tickStartMs = std::uint32_t(*v);
    return t;
}

void checkBoard(const nlohmann::json& board) {
    onlyFields(board, "", {"description", "timing", "seed", "active", "registry", "cards"});
    if (auto d = board.find("description"); d != board.end() && !d->is_string()) {
        fail("description", "must be a text");
    }
    boardTiming(board);
    if (auto seed = board.find("seed"); seed != board.end()) {
        // The maximum is the largest 64-bit value, so only the type can fail here.
        unsignedField(*seed, "seed", ~std::uint64_t(0));
    }
    applyRegistry(nullptr, board);
    applyActive(nullptr, board);
    applyCards(nullptr, board);
}

DeviceOptions boardOptions(const nlohmann::json& board, DeviceOptions base) {
    checkBoard(board);
    // Replaced even when the board has no "timing", in which case the defaults of Timing take over
    // from the caller's; the seed, by contrast, stays the caller's unless the board gives one.
    base.timing = boardTiming(board);
    if (auto seed = board.find("seed"); seed != board.end()) {
        base.seed = seed->get<std::uint64_t>();
    }
    return base;
}

// applyCards writes a card's values under this path and bootBoard activates the same path, so both
// must get it from here.
std::string cardKeyPath(const std::string& cardName) {
    return "Drivers\\BuiltIn\\PCI\\Instance\\" + cardName;
}

// The seed is checked but not applied here; it reaches a device through the options that
// boardOptions returns.
void buildBoard(Device& device, const nlohmann::json& board) {
    checkBoard(board);
    device.kernel().setTiming(boardTiming(board));
    applyRegistry(&device.registry(), board);
    // Devices already active come first, so the driver's scan of the active devices sees them.
    applyActive(&device.devices(), board);
    // Comes after the "registry" section, so where both set the same value of a card's key, the
    // card's entry wins.
    applyCards(&device.registry(), board);
    // checkBoard does not look inside "uarts" or "parallel", so errors in them surface only now,
    // with registry and active devices already filled.
    buildUartHardware(device, board);
    buildParallelHardware(device, board);
}

BootResult bootBoard(Device& device, const nlohmann::json& board, Nanos limit) {
    buildBoard(device, board);
    // Owned jointly with the thread: if the run stops early the thread may still run later.
    auto booted = std::make_shared<std::vector<CardBoot>>();
    std::vector<std::string> names = cardNames(board);
    // The thread holds its own copies of the names and of the shared pointer, but device only by
    // reference, so the device must outlive it.
    ThreadId thread = device.kernel().spawn(
        "device.exe",
        [&device, booted, names] {
            for (const std::string& name : names) {
                std::string key = cardKeyPath(name);
                std::uint32_t handle = device.devices().activate(key, 0);
                // The handle is recorded as it came, without a test, so judging it is left to the
                // caller.
                booted->push_back(CardBoot{name, key, handle});
            }
        },
        kDefaultPriority, "device.exe");
    BootResult result;
    result.run = device.kernel().runUntilFinished(thread, limit);
    // Copies what has been activated so far: if the limit strikes during the second of three
    // cards, the result lists one.
    result.cards = *booted;
    return result;
}

// JSON has no hexadecimal numbers, so addresses given as numbers are decimal: the parallel entry's
// base 888 is 0x378, matching the "378" in that card's IoBase. The doubled backslashes are JSON
// escapes, since the raw string leaves them alone. The result is not checked here; buildBoard does
// that.
nlohmann::json defaultBoardJson() {
    // Cards: one UART in PCI serial mode, four UARTs behind the ISA bridge, and a parallel port
    // in PCI parallel mode. Hardware on each card goes in its "uarts" / "parallel" entries.
    return json::parse(R"({
        "description": "Default board: a built-in COM1: and three cards",
        "active": [
            {"name": "COM1:", "key": "Drivers\\BuiltIn\\Serial", "prefix": "COM"}
        ],
        "cards": [
            {"name": "serial-card",
             "values": {"SubSystemID": 4096, "SubVendorID": 40960, "SysIntr": 16, "irq": 9,
                        "IoBase": 53248},
             "uarts": [{"id": "pci0", "peer": {"type": "loopback"}}]},
            {"name": "isa-bridge-card",
             "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                        "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
             "uarts": [{"id": "isa0", "peer": {"type": "null_modem", "to": "isa1"}},
                       {"id": "isa1"},
                       {"id": "isa2", "peer": {"type": "loopback"}},
                       {"id": "isa3", "peer": {"type": "none"}}]},
            {"name": "parallel-card",
             "values": {"SubSystemID": 8192, "SubVendorID": 40960, "SysIntr": 18, "irq": 11,
                        "IoBase": ["378", "778"]},
             "parallel": {"base": 888, "peripheral": {"type": "printer",
                          "device_id": "MFG:Simulated;MDL:Line Printer;CMD:PCL;"}}}
        ]
    })");
}

}  // namespace zan::sim
