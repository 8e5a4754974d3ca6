// The "parallel" entry of each card of a board file:
//   "parallel": {"base": 888, "memory_space": false,
//                "peripheral": {"type": "printer" | "ignores_negotiation" | "none",
//                               "busy_us": 10, "ack_us": 5, "response_us": 2,
//                               "device_id": "MFG:...;", "channels": {"32": "text"},
//                               "paper_out": false, "online": true, "fault": false}}
// "base" defaults to the card's "IoBase" value (its first text, read as hexadecimal). A channel
// reply given as "hex:0A 41 42" is sent byte for byte (its length byte included); any other text is
// sent behind a length byte that counts itself.
#include "sim/hw/parallel_board.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/hw/board_hardware.h"
#include "sim/io_bus.h"
#include "sim/json_fields.h"

namespace zan::sim {

namespace {

using nlohmann::json;

// The ports each device's board built. Devices are never freed, so their addresses stay unique.
std::map<const Device*, std::vector<ParallelBoardPort*>>& portsByDevice() {
    // The map is created on the first call and then shared by addParallelPort, which fills it, and
    // the two find functions. They index it with [], so asking about a device that has no ports
    // leaves an empty list behind and finds nothing.
    static std::map<const Device*, std::vector<ParallelBoardPort*>> ports;
    return ports;
}

// Faults name the field as a path, e.g. "cards[2].parallel.peripheral: unknown field 'x'".
using json_fields::fail;

// Takes one to eight hexadecimal digits with an optional 0x in front. The where argument only
// serves the fault text.
std::uint32_t parseHexText(const std::string& text, const std::string& where) {
    std::string digits = text;
    // The size test comes first so that both characters exist. A bare "0x" passes here, becomes
    // empty and is refused by the next check.
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Eight digits fill exactly 32 bits, so the loop below cannot overflow its value.
    if (digits.empty() || digits.size() > 8)
        fail(where, "'" + text + "' is not a hexadecimal base");
    std::uint32_t value = 0;
    for (char c : digits) {
        // This test has to come before std::stoi, which would throw an exception of its own that
        // names no field.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            fail(where, "'" + text + "' is not a hexadecimal base");
        }
        // For "378" the value goes 3, then 3 * 16 + 7 = 55, then 55 * 16 + 8 = 888.
        value = value * 16 + static_cast<std::uint32_t>(std::stoi(std::string(1, c), nullptr, 16));
    }
    return value;
}

// The card's own "IoBase" value: a number, a hexadecimal text, or a list whose first text counts.
std::uint32_t defaultBase(const json& card, const std::string& cardWhere) {
    std::string where = cardWhere + ".values.IoBase";
    auto values = card.find("values");
    // The order of the tests matters: the iterator is only followed once it is known to point at
    // something, and contains is asked of an object.
    if (values == card.end() || !values->is_object() || !values->contains("IoBase")) {
        fail(cardWhere + ".parallel", "needs the field 'base' when the card has no IoBase");
    }
    const json& ioBase = (*values)["IoBase"];
    // A JSON number is taken as it stands, while a text is read as hexadecimal: 888 gives 888, but
    // "888" gives 0x888, which is 2184.
    if (ioBase.is_number_unsigned()) return ioBase.get<std::uint32_t>();
    if (ioBase.is_string()) return parseHexText(ioBase.get<std::string>(), where);
    if (ioBase.is_array() && !ioBase.empty() && ioBase[0].is_string()) {
        return parseHexText(ioBase[0].get<std::string>(), where + "[0]");
    }
    // Reached for a negative or fractional number, an empty list, or a list that does not begin
    // with a text. No return follows, so this function relies on fail not returning.
    fail(cardWhere + ".parallel", "needs the field 'base': the card's IoBase gives none");
}

// Collects digits in pending and emits a byte at every second one, so spaces between bytes are
// optional: "0A41 42" gives 0A, 41, 42. An empty text gives an empty list.
std::vector<std::uint8_t> parseHexBytes(const std::string& text, const std::string& where) {
    std::vector<std::uint8_t> bytes;
    std::string pending;
    auto flush = [&] {
        // Several spaces in a row, or a space right after a full pair, arrive here with nothing
        // collected and must not count as a fault.
        if (pending.empty()) return;
        if (pending.size() != 2) fail(where, "'" + text + "' has a lone hexadecimal digit");
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pending, nullptr, 16)));
        pending.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A space may not split a byte: in "4 1" the flush finds the single digit 4 and fails.
            flush();
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            pending += c;
            if (pending.size() == 2) flush();
        } else {
            fail(where, "'" + text + "' is not hexadecimal");
        }
    }
    // Catches a single digit at the very end, as in "0A 4", which no later space would bring to
    // light.
    flush();
    return bytes;
}

// Only a missing field gets the fallback. A field that is present with another type, such as 1 or
// "true", is a fault.
bool boolField(const json& object, const char* name, const std::string& where, bool fallback) {
    auto it = object.find(name);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) fail(where + "." + name, "must be true or false");
    return it->get<bool>();
}

std::uint64_t numberField(const json& object, const char* name, const std::string& where,
                          std::uint64_t fallback, std::uint64_t max) {
    auto it = object.find(name);
    if (it == object.end()) return fallback;
    // The type is tested first, so a negative number, a fraction or a text never reaches the
    // comparison with max. The fallback itself is not held against max.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
        fail(where + "." + name, "must be a whole number from 0 to " + std::to_string(max));
    }
    return it->get<std::uint64_t>();
}

std::string textField(const json& object, const char* name, const std::string& where,
                      const std::string& fallback) {
    auto it = object.find(name);
    if (it == object.end()) return fallback;
    if (!it->is_string()) fail(where + "." + name, "must be a text");
    return it->get<std::string>();
}

// Returns null for "none", which callers treat as an empty connector, and otherwise a fully
// configured printer. Each omitted field gets the default given in its own call below.
std::shared_ptr<Ieee1284Printer> buildPeripheral(const json& p, const std::string& where) {
    json_fields::onlyFields(p, where,
                            {"type", "busy_us", "ack_us", "response_us", "device_id", "channels",
                             "paper_out", "online", "fault"});
    std::string type = textField(p, "type", where, "printer");
    // Leaves before the other fields are read, so their values are not checked for this type.
    if (type == "none") return nullptr;
    if (type != "printer" && type != "ignores_negotiation") {
        fail(where + ".type", "'" + type + "' is not printer, ignores_negotiation or none");
    }
    const std::uint64_t kMaxMicroseconds = 60'000'000;  // a minute
    PrinterTiming timing;
    timing.busy = numberField(p, "busy_us", where, 10, kMaxMicroseconds) * kMicrosecond;
    timing.ack = numberField(p, "ack_us", where, 5, kMaxMicroseconds) * kMicrosecond;
    timing.response = numberField(p, "response_us", where, 2, kMaxMicroseconds) * kMicrosecond;
    auto printer = std::make_shared<Ieee1284Printer>(timing);
    // Both remaining types build the same printer and differ only in this switch.
    printer->setNegotiates(type == "printer");
    std::string id = textField(p, "device_id", where, "");
    // An IEEE 1284 device ID is led by a two-byte length that counts itself, and 65533 + 2 = 65535
    // is the most such a length can hold.
    if (id.size() > 0xFFFD) fail(where + ".device_id", "is longer than 65533 bytes");
    printer->setDeviceId(id);
    if (auto it = p.find("channels"); it != p.end()) {
        std::string channelsWhere = where + ".channels";
        if (!it->is_object()) fail(channelsWhere, "must be an object");
        for (const auto& [key, value] : it->items()) {
            std::string channelWhere = channelsWhere + "." + key;
            // Allowing only one to three digits keeps signs and spaces out and means std::stoi
            // below can neither throw nor overflow. "7" and "007" name the same channel.
            bool digits =
                !key.empty() && key.size() <= 3 && std::all_of(key.begin(), key.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                });
            if (!digits || std::stoi(key) > 127) {
                fail(channelWhere, "a channel is a number from 0 to 127");
            }
            if (!value.is_string()) fail(channelWhere, "must be a text");
            std::string reply = value.get<std::string>();
            auto channel = static_cast<std::uint8_t>(std::stoi(key));
            // With position 0, rfind tests for a prefix only. The four characters are cut off
            // before parsing, so "hex:" alone gives an empty reply.
            if (reply.rfind("hex:", 0) == 0) {
                printer->setChannelReply(channel, parseHexBytes(reply.substr(4), channelWhere));
            } else {
                // The length byte counts itself, so 254 characters give 255, the largest value it
                // can hold.
                if (reply.size() > 254) fail(channelWhere, "a text reply holds at most 254 bytes");
                printer->setChannelText(channel, reply);
            }
        }
    }
    printer->setPaperOut(boolField(p, "paper_out", where, false));
    printer->setOnline(boolField(p, "online", where, true));
    printer->setFault(boolField(p, "fault", where, false));
    return printer;
}

}  // namespace

ParallelBoardPort& addParallelPort(Device& device, int card, std::uint32_t base, bool memorySpace,
                                   std::shared_ptr<Ieee1284Printer> printer) {
    auto& port = device.add<ParallelPortModel>(device.events());
    if (memorySpace) {
        port.mapMemory(device.bus(), base);
    } else {
        port.mapIo(device.bus(), base);
    }
    // Passes a copy of the pointer, because the record below needs the printer too. Moving it here
    // would leave entry.printer null and findPrinter would miss it.
    port.attach(printer);
    auto& entry = device.add<ParallelBoardPort>();
    entry.card = card;
    entry.base = base;
    entry.memorySpace = memorySpace;
    entry.port = &port;
    entry.printer = std::move(printer);
    portsByDevice()[&device].push_back(&entry);
    return entry;
}

// Searches in the order the ports were added, so if a card was given two ports the first one is
// returned.
ParallelPortModel* findParallelPort(Device& device, int card) {
    for (ParallelBoardPort* entry : portsByDevice()[&device]) {
        if (entry->card == card) return entry->port;
    }
    return nullptr;
}

// Null has two meanings here: the card has no port, or its port has nothing attached.
// findParallelPort tells the two apart.
Ieee1284Printer* findPrinter(Device& device, int card) {
    for (ParallelBoardPort* entry : portsByDevice()[&device]) {
        if (entry->card == card) return entry->printer.get();
    }
    return nullptr;
}

void buildParallelHardware(Device& device, const nlohmann::json& board) {
    auto cards = board.find("cards");
    if (cards == board.end() || !cards->is_array()) return;
    for (std::size_t i = 0; i < cards->size(); ++i) {
        // The index runs over all cards, including those skipped below, so a port on the third
        // card is found as card 2 even if the first two have none.
        const json& card = (*cards)[i];
        std::string cardWhere = "cards[" + std::to_string(i) + "]";
        auto entry = card.find("parallel");
        if (entry == card.end()) continue;
        std::string where = cardWhere + ".parallel";
        const json& parallel = *entry;
        json_fields::onlyFields(parallel, where, {"base", "memory_space", "peripheral"});
        // defaultBase is called only when "base" is absent, since it fails for a card without a
        // usable IoBase. The fallback of 0 is therefore never used.
        std::uint32_t base =
            parallel.contains("base")
                ? static_cast<std::uint32_t>(numberField(parallel, "base", where, 0, 0xFFFFFFFFull))
                : defaultBase(card, cardWhere);
        bool memorySpace = boolField(parallel, "memory_space", where, false);
        std::shared_ptr<Ieee1284Printer> printer;
        // An absent "peripheral" still attaches a printer, with its constructor's defaults.
        // Leaving the connector empty takes an explicit type "none", for which buildPeripheral
        // returns null.
        if (auto p = parallel.find("peripheral"); p != parallel.end()) {
            printer = buildPeripheral(*p, where + ".peripheral");
        } else {
            printer = std::make_shared<Ieee1284Printer>();
        }
        addParallelPort(device, static_cast<int>(i), base, memorySpace, std::move(printer));
    }
}

}  // namespace zan::sim
