// The "parallel" entry of each card of a board file:
//   "parallel": {"base": 888, "memory_space": false,
//                "peripheral": {"type": "printer" | "ignores_negotiation" | "none",
//                               "busy_us": 10, "ack_us": 5, "response_us": 2,
//                               "device_id": "MFG:...;", "channels": {"32": "text"},
//                               "paper_out": false, "online": true, "fault": false}}
// "base" defaults to the card's first "IoBase" text read as hexadecimal. A channel reply given
// as "hex:0A 41 42" is sent byte for byte (its length byte included); any other text is sent
// behind a length byte that counts itself.
#include "sim/hw/parallel_board.h"

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/hw/board_hardware.h"
#include "sim/io_bus.h"

namespace zan::sim {

namespace {

using nlohmann::json;

// The ports each device's board built. Devices are never freed, so their addresses stay unique.
std::map<const Device*, std::vector<ParallelBoardPort*>>& portsByDevice() {
    static std::map<const Device*, std::vector<ParallelBoardPort*>> ports;
    return ports;
}

[[noreturn]] void fail(int card, const std::string& what) {
    throw std::invalid_argument("cards[" + std::to_string(card) + "].parallel: " + what);
}

void checkFields(int card, const json& object, const std::vector<std::string>& known,
                 const std::string& where) {
    if (!object.is_object()) fail(card, where + " must be an object");
    for (const auto& [name, value] : object.items()) {
        bool ok = false;
        for (const std::string& k : known) ok = ok || k == name;
        if (!ok) fail(card, "unknown field \"" + where + name + "\"");
    }
}

std::uint32_t parseHexText(int card, const std::string& text, const std::string& field) {
    std::string digits = text;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty()) fail(card, field + " \"" + text + "\" is not hexadecimal");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            fail(card, field + " \"" + text + "\" is not hexadecimal");
        }
        value = value * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
        if (value > 0xFFFFFFFFull) fail(card, field + " \"" + text + "\" is too large");
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t defaultBase(int card, const json& cardEntry) {
    auto it = cardEntry.find("IoBase");
    if (it == cardEntry.end()) fail(card, "no \"base\" and the card has no \"IoBase\"");
    const json& ioBase = *it;
    if (ioBase.is_number_unsigned()) return ioBase.get<std::uint32_t>();
    if (ioBase.is_string()) return parseHexText(card, ioBase.get<std::string>(), "IoBase");
    if (ioBase.is_array() && !ioBase.empty() && ioBase[0].is_string()) {
        return parseHexText(card, ioBase[0].get<std::string>(), "IoBase[0]");
    }
    fail(card, "no \"base\" and the card's \"IoBase\" gives none");
}

std::vector<std::uint8_t> parseHexBytes(int card, const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        if (pending.size() != 2) fail(card, "channel reply \"" + text + "\" has an odd digit");
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pending, nullptr, 16)));
        pending.clear();
    };
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            pending += c;
            if (pending.size() == 2) flush();
        } else {
            fail(card, "channel reply \"" + text + "\" is not hexadecimal");
        }
    }
    flush();
    return bytes;
}

template <class T>
T field(int card, const json& object, const char* name, T fallback) {
    auto it = object.find(name);
    if (it == object.end()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        fail(card, std::string("field \"") + name + "\" has the wrong type");
    }
}

std::shared_ptr<Ieee1284Printer> buildPeripheral(int card, const json& p) {
    checkFields(card, p,
                {"type", "busy_us", "ack_us", "response_us", "device_id", "channels", "paper_out",
                 "online", "fault"},
                "peripheral.");
    std::string type = field<std::string>(card, p, "type", "printer");
    if (type == "none") return nullptr;
    if (type != "printer" && type != "ignores_negotiation") {
        fail(card, "peripheral type \"" + type + "\" is not printer, ignores_negotiation or none");
    }
    PrinterTiming timing;
    timing.busy = field<std::uint64_t>(card, p, "busy_us", 10) * kMicrosecond;
    timing.ack = field<std::uint64_t>(card, p, "ack_us", 5) * kMicrosecond;
    timing.response = field<std::uint64_t>(card, p, "response_us", 2) * kMicrosecond;
    auto printer = std::make_shared<Ieee1284Printer>(timing);
    printer->setNegotiates(type == "printer");
    printer->setDeviceId(field<std::string>(card, p, "device_id", ""));
    if (auto it = p.find("channels"); it != p.end()) {
        if (!it->is_object()) fail(card, "field \"channels\" must be an object");
        for (const auto& [key, value] : it->items()) {
            unsigned long channel = 0;
            try {
                std::size_t used = 0;
                channel = std::stoul(key, &used, 10);
                if (used != key.size()) throw std::invalid_argument(key);
            } catch (const std::exception&) {
                fail(card, "channel \"" + key + "\" is not a number");
            }
            if (channel > 127) fail(card, "channel " + key + " is above 127");
            if (!value.is_string()) fail(card, "channel " + key + " reply must be a text");
            std::string reply = value.get<std::string>();
            if (reply.rfind("hex:", 0) == 0) {
                printer->setChannelReply(static_cast<std::uint8_t>(channel),
                                         parseHexBytes(card, reply.substr(4)));
            } else {
                printer->setChannelText(static_cast<std::uint8_t>(channel), reply);
            }
        }
    }
    printer->setPaperOut(field<bool>(card, p, "paper_out", false));
    printer->setOnline(field<bool>(card, p, "online", true));
    printer->setFault(field<bool>(card, p, "fault", false));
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

ParallelPortModel* findParallelPort(Device& device, int card) {
    for (ParallelBoardPort* entry : portsByDevice()[&device]) {
        if (entry->card == card) return entry->port;
    }
    return nullptr;
}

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
        int card = static_cast<int>(i);
        const json& cardEntry = (*cards)[i];
        auto entry = cardEntry.find("parallel");
        if (entry == cardEntry.end()) continue;
        const json& parallel = *entry;
        checkFields(card, parallel, {"base", "memory_space", "peripheral"}, "");
        std::uint32_t base = parallel.contains("base")
                                 ? field<std::uint32_t>(card, parallel, "base", 0)
                                 : defaultBase(card, cardEntry);
        bool memorySpace = field<bool>(card, parallel, "memory_space", false);
        std::shared_ptr<Ieee1284Printer> printer;
        if (auto p = parallel.find("peripheral"); p != parallel.end()) {
            printer = buildPeripheral(card, *p);
        } else {
            printer = std::make_shared<Ieee1284Printer>();
        }
        addParallelPort(device, card, base, memorySpace, std::move(printer));
    }
}

}  // namespace zan::sim
