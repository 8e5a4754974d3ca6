/*
 * Builds a device's UARTs from the "cards" of a board JSON, or one at a time through addUart, and
 * plugs peers onto their lines. buildUartHardware works in two passes: it first creates each
 * listed UART and queues its peer entry, then attaches the peers, so a UART must exist before a
 * peer can name it. The state shared by the lookups and the attach calls is a per-device list of
 * BoardUart entries, whose peer pointer also marks a line as occupied. Bad input ends in an
 * exception, and what was built before the throw is not rolled back.
 */
#include "sim/hw/uart_board.h"

#include <map>
#include <set>
#include <stdexcept>

#include "sim/device.h"
#include "sim/hw/board_hardware.h"
#include "sim/hw/peer_answer.h"
#include "sim/io_bus.h"
#include "sim/json_fields.h"

namespace zan::sim {

namespace {

using nlohmann::json;

// Span used for both the port mapping and the overlap test. The 0xFFFFFFF8 limit on a given base
// in buildUartHardware depends on it too, so change them together.
constexpr std::uint32_t kUartPorts = 8;

// The UARTs of each device. Devices are never freed, so their addresses stay unique.
std::map<const Device*, std::vector<BoardUart*>>& uartsByDevice() {
    // Created on first use and shared by all devices in the process. The vectors hold plain
    // pointers, as the entries belong to their device, and they keep the order in which addUart
    // was called.
    static std::map<const Device*, std::vector<BoardUart*>> uarts;
    return uarts;
}

using json_fields::fail;
using json_fields::flag;
using json_fields::number;
using json_fields::onlyFields;
using json_fields::text;
using json_fields::wholeNumber;

// Accepts the digits with or without a 0x prefix, so "0xD000" and "d000" both give 53248.
std::uint32_t hexText(const std::string& s, const std::string& where) {
    std::string digits = s;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    // Eight hex digits are at most 0xFFFFFFFF, so the length check keeps stoul in range and the
    // cast lossless. A bare "0x" leaves no digits and is refused here, before stoul could throw an
    // exception of its own.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        fail(where, "'" + s + "' is not a hexadecimal base");
    }
    return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
}

// True when both IDs match. An absent or non-whole value becomes ~0, which equals neither
// constant, so a card without these fields counts as not being in this mode.
bool pciSerialMode(const json& values) {
    auto get = [&](const char* name) -> std::uint64_t {
        auto it = values.find(name);
        return it != values.end() && wholeNumber(*it) ? it->get<std::uint64_t>() : ~0ull;
    };
    return get("SubSystemID") == 0x1000 && get("SubVendorID") == 0xA000;
}

// The index is the entry's place in the card's "uarts" list, counting entries that give their own
// base: if entry 0 has a base and entry 1 has none, entry 1 takes IoBase[1]. In PCI serial mode
// the index is ignored, so two entries without a base get the same address and addUart refuses the
// second as overlapping.
std::uint32_t defaultBase(const json& values, std::size_t index, const std::string& where) {
    auto it = values.find("IoBase");
    if (it == values.end()) fail(where + ".base", "not given and the card has no IoBase");
    if (pciSerialMode(values)) {
        if (!wholeNumber(*it)) {
            fail(where + ".base", "not given and the card's IoBase is not a number");
        }
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    if (!it->is_array() || index >= it->size() || !(*it)[index].is_string()) {
        fail(where + ".base",
             "not given and the card's IoBase list has no text " + std::to_string(index));
    }
    return hexText((*it)[index].get<std::string>(), where + ".base");
}

// UARTs of one card that give no irq all get the card's number; addUart still registers a separate
// interrupt source for each.
std::uint32_t defaultIrq(const json& values, const std::string& where) {
    auto it = values.find("irq");
    if (it == values.end()) fail(where + ".irq", "not given and the card has no irq");
    return static_cast<std::uint32_t>(number(*it, where + ".irq", InterruptController::kMaxIrq));
}

// Matches against the text toString gives, so the accepted names follow that function. A new
// Parity value must be added to this list and to the message below. There is no return after fail,
// so this relies on fail throwing.
Parity parityNamed(const std::string& name, const std::string& where) {
    for (Parity p : {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space}) {
        if (name == toString(p)) return p;
    }
    fail(where, "'" + name + "' is not none, odd, even, mark or space");
}

LineFormat formatFromJson(const json& f, const std::string& where) {
    onlyFields(f, where, {"baud", "data_bits", "parity", "stop_bits"});
    if (!f.contains("baud")) fail(where, "needs the field 'baud'");
    auto baud = static_cast<std::uint32_t>(number(f["baud"], where + ".baud", 100000000));
    if (baud == 0) fail(where + ".baud", "must not be 0");
    int dataBits = 8;
    if (f.contains("data_bits")) {
        // number enforces the upper bound of 8 and the next line the lower one of 5.
        dataBits = static_cast<int>(number(f["data_bits"], where + ".data_bits", 8));
        if (dataBits < 5) fail(where + ".data_bits", "must be 5 to 8");
    }
    Parity parity = Parity::None;
    if (f.contains("parity")) parity = parityNamed(text(f["parity"], where + ".parity"), where);
    // The stop length that LineFormat::of chooses stays in force unless "stop_bits" is given.
    LineFormat format = LineFormat::of(baud, dataBits, parity);
    if (f.contains("stop_bits")) {
        const json& s = f["stop_bits"];
        if (!s.is_number()) fail(where + ".stop_bits", "must be 1, 1.5 or 2");
        // Stop length is stored in half bits so that 1.5 stays a whole number: 1.5 becomes 3. The
        // exact comparisons are sound because 1, 1.5 and 2 have exact double values.
        double stop = s.get<double>();
        if (stop == 1) {
            format.stopHalfBits = 2;
        } else if (stop == 1.5) {
            format.stopHalfBits = 3;
        } else if (stop == 2) {
            format.stopHalfBits = 4;
        } else {
            fail(where + ".stop_bits", "must be 1, 1.5 or 2");
        }
    }
    return format;
}

// A text yields its stored UTF-8 bytes, so a character above 0x7F becomes several: "é" gives 0xC3
// 0xA9. Single bytes from 0x80 up must therefore be written as a list. Empty input gives an empty
// vector, and the caller decides whether that is acceptable.
std::vector<std::uint8_t> bytesFromJson(const json& v, const std::string& where) {
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        return std::vector<std::uint8_t>(s.begin(), s.end());
    }
    if (!v.is_array()) fail(where, "must be a text or a list of byte values");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < v.size(); ++i) {
        bytes.push_back(
            static_cast<std::uint8_t>(number(v[i], where + "[" + std::to_string(i) + "]", 255)));
    }
    return bytes;
}

// Common gate of the attach functions: it returns an entry whose line is still free. Both refusals
// are std::invalid_argument, which buildUartHardware catches to put the board entry's path in
// front.
BoardUart& entryFor(Device& device, const std::string& id) {
    BoardUart* u = findBoardUart(device, id);
    if (!u) throw std::invalid_argument("no UART '" + id + "'");
    if (u->peer) throw std::invalid_argument("UART '" + id + "' already has a peer");
    return *u;
}

// A peer entry set aside until all UARTs exist, with the path that error messages about it need.
struct PendingPeer {
    std::string id;
    json peer;
    std::string where;
};

}  // namespace

// --- Building and lookup --------------------------------------------------------------------

BoardUart& addUart(Device& device, const std::string& id, std::uint32_t base, std::uint32_t irq) {
    // These checks come before the first device.add, so a refused id or range leaves the device
    // unchanged. Ids are unique across the whole device, not per card.
    if (id.empty()) throw std::invalid_argument("a UART needs an id");
    if (findBoardUart(device, id)) throw std::invalid_argument("UART id '" + id + "' is taken");
    for (BoardUart* other : boardUarts(device)) {
        // Two half-open ranges overlap when each starts before the other ends. With 8 ports, 0x3F8
        // and 0x3FC collide, while 0x3F8 and 0x400 are neighbours and pass.
        if (base < other->base + kUartPorts && other->base < base + kUartPorts) {
            throw std::invalid_argument("UART '" + id + "' at " + std::to_string(base) +
                                        " overlaps UART '" + other->id + "'");
        }
    }
    auto& uart = device.add<Uart16550>(device.events(), id);
    device.bus().mapIo(base, kUartPorts, uart);
    auto& entry = device.add<BoardUart>();
    entry.id = id;
    entry.base = base;
    entry.irq = irq;
    entry.uart = &uart;
    entry.source = device.interrupts().addSource(irq, "uart " + id);
    InterruptController* interrupts = &device.interrupts();
    InterruptController::SourceId source = entry.source;
    // The sink captures the controller pointer and the source id by value, so it does not depend
    // on the entry or on this function's locals. The source must be registered first, as its id is
    // what the sink passes on.
    uart.setInterruptSink(
        [interrupts, source](bool level) { interrupts->setSourceLevel(source, level); });
    // Listed last, so the lookups find an entry once it is mapped and wired.
    uartsByDevice()[&device].push_back(&entry);
    return entry;
}

LoopbackPlug& plugLoopback(Device& device, const std::string& id) {
    BoardUart& u = entryFor(device, id);
    auto& plug = device.add<LoopbackPlug>(*u.uart);
    u.peer = &plug;
    return plug;
}

NullModemCable& connectNullModem(Device& device, const std::string& a, const std::string& b) {
    // Without this check a free UART would pass entryFor twice and be cabled to itself.
    if (a == b) throw std::invalid_argument("a null-modem cable needs two UARTs, not '" + a + "'");
    // Both ends are checked before the cable is created, so a taken second UART leaves the first
    // one free. Afterwards both entries point to the same cable, and findPeer gives it from either
    // end.
    BoardUart& ua = entryFor(device, a);
    BoardUart& ub = entryFor(device, b);
    auto& cable = device.add<NullModemCable>(*ua.uart, *ub.uart);
    ua.peer = &cable;
    ub.peer = &cable;
    return cable;
}

ScriptedPeer& attachScriptedPeer(Device& device, const std::string& id) {
    BoardUart& u = entryFor(device, id);
    // The peer is recorded after its construction, so a throwing constructor leaves the line free.
    auto& peer = device.add<ScriptedPeer>(device.events(), *u.uart);
    u.peer = &peer;
    return peer;
}

PtyPeer& attachPtyPeer(Device& device, const std::string& id) {
    BoardUart& u = entryFor(device, id);
    auto& peer = device.add<PtyPeer>(device.kernel(), *u.uart);
    u.peer = &peer;
    return peer;
}

BoardUart* findBoardUart(Device& device, const std::string& id) {
    for (BoardUart* u : boardUarts(device)) {
        if (u->id == id) return u;
    }
    return nullptr;
}

// Matches the first port only: for a UART at 0x3F8, asking for 0x3F9 gives null.
BoardUart* findBoardUartAt(Device& device, std::uint32_t base) {
    for (BoardUart* u : boardUarts(device)) {
        if (u->base == base) return u;
    }
    return nullptr;
}

// Returns a copy, so a caller may add UARTs while walking the result. Using find instead of
// operator[] keeps a lookup from creating an empty list for a device without UARTs.
std::vector<BoardUart*> boardUarts(Device& device) {
    auto it = uartsByDevice().find(&device);
    return it == uartsByDevice().end() ? std::vector<BoardUart*>{} : it->second;
}

// Throws out_of_range, unlike entryFor, so the invalid_argument handlers in buildUartHardware
// would not catch it.
Uart16550& findUart(Device& device, const std::string& id) {
    BoardUart* u = findBoardUart(device, id);
    if (!u) throw std::out_of_range("no UART '" + id + "'");
    return *u->uart;
}

// --- Scripted peers -------------------------------------------------------------------------

void addPeerAnswers(Device& device, ScriptedPeer& peer, const json& entry,
                    const std::string& where) {
    auto answers = entry.find("answers");
    if (answers == entry.end()) return;
    if (!answers->is_array()) fail(where + ".answers", "must be a list of answers");
    for (std::size_t i = 0; i < answers->size(); ++i) {
        const json& rule = (*answers)[i];
        std::string at = where + ".answers[" + std::to_string(i) + "]";
        onlyFields(rule, at, {"request", "reply"});
        if (!rule.contains("request") || !rule.contains("reply")) {
            fail(at, "needs the fields 'request' and 'reply'");
        }
        auto request = bytesFromJson(rule["request"], at + ".request");
        // An empty reply is let through, but an empty request is refused: anything heard would end
        // with it.
        if (request.empty()) fail(at + ".request", "must not be empty");
        device.add<PeerAnswer>(device, peer, std::move(request),
                               bytesFromJson(rule["reply"], at + ".reply"));
    }
}

void applyPeerScript(ScriptedPeer& peer, const json& entry, const std::string& where) {
    // The format is set before any step is handed to the peer. Steps are passed on as they are
    // read, so an error in step 3 leaves steps 0 to 2 already with the peer.
    if (auto f = entry.find("format"); f != entry.end()) {
        peer.setFormat(formatFromJson(*f, where + ".format"));
    }
    auto script = entry.find("script");
    if (script == entry.end()) return;
    if (!script->is_array()) fail(where + ".script", "must be a list of steps");
    for (std::size_t i = 0; i < script->size(); ++i) {
        const json& step = (*script)[i];
        std::string at = where + ".script[" + std::to_string(i) + "]";
        onlyFields(step, at,
                   {"at_us", "at_ms", "send", "send_parity_error", "send_framing_error", "break_us",
                    "cts", "dsr", "dcd", "ri"});
        bool us = step.contains("at_us"), ms = step.contains("at_ms");
        // Equal flags mean both fields or neither, and both cases are refused.
        if (us == ms) fail(at, "needs exactly one of 'at_us' and 'at_ms'");
        constexpr std::uint64_t kMaxTime = 1000000ull * 3600 * 24;  // a day, in µs
        // Both units share the one-day limit: at_us may reach 86400000000 and at_ms 86400000.
        Nanos time = us ? number(step["at_us"], at + ".at_us", kMaxTime) * kMicrosecond
                        : number(step["at_ms"], at + ".at_ms", kMaxTime / 1000) * kMillisecond;
        // One step may combine several actions. They all carry the same time and are issued in the
        // order coded here, whatever their order in the JSON. An empty "send" list or a line set
        // to false still counts as acting.
        bool acted = false;
        if (step.contains("send")) {
            peer.send(bytesFromJson(step["send"], at + ".send"), time);
            acted = true;
        }
        if (step.contains("send_parity_error")) {
            for (std::uint8_t b :
                 bytesFromJson(step["send_parity_error"], at + ".send_parity_error"))
                peer.sendWithParityError(b, time);
            acted = true;
        }
        if (step.contains("send_framing_error")) {
            for (std::uint8_t b :
                 bytesFromJson(step["send_framing_error"], at + ".send_framing_error"))
                peer.sendWithFramingError(b, time);
            acted = true;
        }
        if (step.contains("break_us")) {
            Nanos d = number(step["break_us"], at + ".break_us", kMaxTime) * kMicrosecond;
            if (d == 0) fail(at + ".break_us", "must not be 0");
            peer.sendBreak(d, time);
            acted = true;
        }
        using Line = ScriptedPeer::ModemLine;
        const std::pair<const char*, Line> lines[] = {
            {"cts", Line::Cts}, {"dsr", Line::Dsr}, {"dcd", Line::Dcd}, {"ri", Line::Ri}};
        for (const auto& [name, line] : lines) {
            if (step.contains(name)) {
                peer.setLine(line, flag(step[name], at + "." + name), time);
                acted = true;
            }
        }
        // Catches a step that holds a time and nothing else, such as {"at_ms": 5}.
        if (!acted) fail(at, "does nothing");
    }
}

// --- Board files ----------------------------------------------------------------------------

std::vector<std::string> scriptedPeerUarts(const nlohmann::json& board) {
    std::vector<std::string> ids;
    auto cards = board.find("cards");
    if (cards == board.end() || !cards->is_array()) return ids;
    for (const json& card : *cards) {
        auto list = card.is_object() ? card.find("uarts") : card.end();
        if (list == card.end() || !list->is_array()) continue;
        for (const json& u : *list) {
            if (!u.is_object()) continue;
            auto id = u.find("id");
            auto peer = u.find("peer");
            if (id == u.end() || !id->is_string() || peer == u.end() || !peer->is_object())
                continue;
            // The null default makes an absent "type" compare unequal, and a type that is not text
            // does so too, without throwing.
            if (peer->value("type", json()) == "scripted") ids.push_back(id->get<std::string>());
        }
    }
    return ids;
}

void buildUartHardware(Device& device, const nlohmann::json& board) {
    auto cards = board.find("cards");
    if (cards == board.end() || !cards->is_array()) return;
    std::vector<PendingPeer> peers;
    for (std::size_t i = 0; i < cards->size(); ++i) {
        const json& card = (*cards)[i];
        auto list = card.find("uarts");
        if (list == card.end()) continue;
        std::string cardWhere = "cards[" + std::to_string(i) + "]";
        if (!list->is_array()) fail(cardWhere + ".uarts", "must be a list");
        // Stands in for absent "values", so the default lookups fail with their own "not given"
        // messages. Being a named object, it lets the reference below bind to either choice
        // without copying the JSON.
        static const json kNoValues = json::object();
        auto v = card.find("values");
        const json& values = v != card.end() && v->is_object() ? *v : kNoValues;
        for (std::size_t j = 0; j < list->size(); ++j) {
            const json& u = (*list)[j];
            std::string where = cardWhere + ".uarts[" + std::to_string(j) + "]";
            onlyFields(u, where, {"id", "base", "irq", "peer"});
            if (!u.contains("id")) fail(where, "needs the field 'id'");
            std::string id = text(u["id"], where + ".id");
            if (id.empty()) fail(where + ".id", "must not be empty");
            // addUart would refuse the duplicate as well, but this check comes first so that the
            // message points at the id field.
            if (findBoardUart(device, id)) fail(where + ".id", "'" + id + "' is used twice");
            // The limit 0xFFFFFFF8 keeps the last of the eight ports, base + 7, within 32 bits.
            std::uint32_t base =
                u.contains("base")
                    ? static_cast<std::uint32_t>(number(u["base"], where + ".base", 0xFFFFFFF8u))
                    : defaultBase(values, j, where);
            std::uint32_t irq = u.contains("irq")
                                    ? static_cast<std::uint32_t>(number(
                                          u["irq"], where + ".irq", InterruptController::kMaxIrq))
                                    : defaultIrq(values, where);
            try {
                addUart(device, id, base, irq);
            } catch (const std::invalid_argument& e) {
                // Adds the entry's path, which addUart does not know.
                fail(where, e.what());
            }
            if (u.contains("peer")) peers.push_back({id, u["peer"], where + ".peer"});
        }
    }
    // Peers after every UART exists, so a cable may name a UART listed later.
    std::set<std::string> cabled;
    for (const PendingPeer& p : peers) {
        try {
            const json& peer = p.peer;
            if (!peer.is_object() || !peer.contains("type"))
                fail(p.where, "needs the field 'type'");
            std::string type = text(peer["type"], p.where + ".type");
            // Plugs nothing in, but does not reserve the line: a null_modem entry of another UART
            // may still name this one.
            if (type == "none") {
                onlyFields(peer, p.where, {"type"});
            } else if (type == "loopback") {
                onlyFields(peer, p.where, {"type"});
                plugLoopback(device, p.id);
            } else if (type == "null_modem") {
                onlyFields(peer, p.where, {"type", "to"});
                if (!peer.contains("to")) fail(p.where, "needs the field 'to'");
                std::string to = text(peer["to"], p.where + ".to");
                BoardUart* other = findBoardUart(device, to);
                if (!other) fail(p.where + ".to", "no UART '" + to + "'");
                // Must come before the cabled test: a cable's ends include this UART itself, so an
                // entry naming its own id would otherwise pass as a matching second declaration.
                if (to == p.id) fail(p.where + ".to", "a cable needs two UARTs");
                // A cable may be declared from one end or both. If A names B, the cable is made at
                // A's entry and both ids are noted; B's entry naming A then matches an end and is
                // skipped, while B naming C is refused.
                if (cabled.count(p.id)) {
                    // The other end declared this cable already; it must name this end.
                    auto* cable = dynamic_cast<NullModemCable*>(findBoardUart(device, p.id)->peer);
                    if (!cable ||
                        (&cable->end(0) != other->uart && &cable->end(1) != other->uart)) {
                        fail(p.where + ".to", "'" + p.id + "' is cabled to another UART already");
                    }
                    continue;
                }
                // Checked here so that the message names the "to" field; connectNullModem would
                // refuse it too. This UART's own line is checked there.
                if (other->peer) fail(p.where + ".to", "'" + to + "' has a peer already");
                connectNullModem(device, p.id, to);
                cabled.insert(p.id);
                cabled.insert(to);
            } else if (type == "scripted") {
                onlyFields(peer, p.where, {"type", "format", "script", "answers"});
                ScriptedPeer& scripted = attachScriptedPeer(device, p.id);
                applyPeerScript(scripted, peer, p.where);
                addPeerAnswers(device, scripted, peer, p.where);
            } else if (type == "pty") {
                onlyFields(peer, p.where, {"type"});
                attachPtyPeer(device, p.id);
            } else {
                fail(p.where + ".type",
                     "'" + type + "' is not loopback, null_modem, scripted, pty or none");
            }
        } catch (const std::invalid_argument& e) {
            // Messages of the building calls name no field; those of the checks above do.
            std::string what = e.what();
            // Paths built above start with "cards[", so such a message is already complete and is
            // rethrown unchanged instead of getting a second path. If the form of cardWhere
            // changes, this test must follow.
            if (what.rfind("cards[", 0) == 0) throw;
            fail(p.where, what);
        }
    }
}

}  // namespace zan::sim
