// The "uarts" entries of a board: bases and IRQs from the card's values, peers, lookups, and
// the one-line reasons for entries that are wrong.
#include "sim/hw/uart_board.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/device.h"
#include "sim/hw/board_hardware.h"
#include "sim/interrupts.h"
#include "sim/io_bus.h"

namespace zan::sim {
namespace {

using nlohmann::json;
using namespace uart;

// Wraps the given UART entries in a card whose IoBase is one plain number, 53248, which is 0xD000.
// An entry that names no base or irq of its own gets that base and IRQ 9.
json pciCard(json uarts) {
    return {{"name", "pci"},
            {"values",
             {{"SubSystemID", 0x1000},
              {"SubVendorID", 0xA000},
              {"SysIntr", 16},
              {"irq", 9},
              {"IoBase", 53248}}},
            {"uarts", uarts}};
}

// Here IoBase is a list, and an entry without a base takes the element at its own position. The
// four strings mix case and an optional 0x prefix on purpose, and all are read as hex. They cover
// four entries, so a fifth must bring its own base. IRQ 10 is shared by every entry that gives
// none.
json isaCard(json uarts) {
    return {{"name", "isa"},
            {"values",
             {{"SubSystemID", 0x3014},
              {"SubVendorID", 0xA000},
              {"SysIntr", 17},
              {"irq", 10},
              {"IoBase", {"3F8", "0x2F8", "3e8", "2E8"}}}},
            {"uarts", uarts}};
}

TEST(UartBoard, BasesAndIrqsComeFromTheCardValuesUnlessGiven) {
    Device& dev = Device::create();
    json board = {{"cards",
                   {pciCard({{{"id", "P"}}}), isaCard({{{"id", "A"}},
                                                       {{"id", "B"}},
                                                       {{"id", "C"}, {"base", 0x4000}, {"irq", 3}},
                                                       {{"id", "D"}}})}}};
    buildUartHardware(dev, board);
    // One row per UART: the id to look up, then the base and IRQ it must have ended up with.
    struct Expect {
        const char* id;
        std::uint32_t base;
        std::uint32_t irq;
    };
    // C gives its own base and irq, yet D still gets 0x2E8, the fourth string. An explicit base
    // therefore uses up its position in the list and does not shift the entries after it.
    for (Expect e : {Expect{"P", 0xD000, 9}, Expect{"A", 0x3F8, 10}, Expect{"B", 0x2F8, 10},
                     Expect{"C", 0x4000, 3}, Expect{"D", 0x2E8, 10}}) {
        BoardUart* u = findBoardUart(dev, e.id);
        // This has to be an ASSERT, because the checks below dereference the pointer.
        ASSERT_NE(u, nullptr) << e.id;
        EXPECT_EQ(u->base, e.base) << e.id;
        EXPECT_EQ(u->irq, e.irq) << e.id;
        // The lookup by address must return the same object as the lookup by id, not an equal
        // copy.
        EXPECT_EQ(findBoardUartAt(dev, e.base), u) << e.id;
        EXPECT_EQ(u->peer, nullptr) << e.id;
    }
    // The two lookups treat an unknown id differently: findBoardUart returns null, while findUart
    // throws.
    EXPECT_EQ(findBoardUart(dev, "E"), nullptr);
    EXPECT_THROW(findUart(dev, "E"), std::out_of_range);
    // The registers answer on the bus at the base: LSR after reset.
    EXPECT_EQ(dev.bus().read8(0x2F8 + LSR), 0x60);
    // 0x60 is the holding-register-empty and transmitter-empty bits together, so an idle UART is
    // answering at this address.
    EXPECT_EQ(dev.bus().read8(0xD000 + LSR), 0x60);
}

TEST(UartBoard, InterruptOutputReachesItsIrqLine) {
    Device& dev = Device::create();
    // A keeps the card's IRQ 10 and B overrides it with 11, so the test can tell which line was
    // raised.
    buildUartHardware(dev, {{"cards", {isaCard({{{"id", "A"}}, {{"id", "B"}, {"irq", 11}}})}}});
    // OUT2 gates the UART's interrupt output on PC hardware, so it is set before any interrupt is
    // enabled.
    dev.bus().write8(0x2F8 + MCR, MCR_OUT2);
    // The transmitter is already empty, so enabling this interrupt raises it at once and no byte
    // has to be sent.
    dev.bus().write8(0x2F8 + IER, IER_THRE);
    EXPECT_TRUE(dev.interrupts().lineAsserted(11));
    EXPECT_FALSE(dev.interrupts().lineAsserted(10));
    // The value is dropped because the read itself matters: reading IIR while it reports the
    // transmitter-empty interrupt clears that interrupt, and the line falls.
    dev.bus().read8(0x2F8 + IIR);
    EXPECT_FALSE(dev.interrupts().lineAsserted(11));
}

TEST(UartBoard, PeersOfEveryType) {
    Device& dev = Device::create();
    // A and C each name the other, which must give one shared cable. The script for D gives times
    // in both units and data as both text and a byte list.
    json uarts = {
        {{"id", "A"}, {"peer", {{"type", "null_modem"}, {"to", "C"}}}},
        {{"id", "B"}, {"peer", {{"type", "loopback"}}}},
        {{"id", "C"}, {"peer", {{"type", "null_modem"}, {"to", "A"}}}},
        {{"id", "D"},
         {"peer",
          {{"type", "scripted"},
           {"format", {{"baud", 9600}, {"data_bits", 7}, {"parity", "even"}, {"stop_bits", 1}}},
           {"script",
            {{{"at_ms", 2}, {"send", "hi"}},
             {{"at_us", 3000}, {"send", {1, 2, 255}}, {"cts", false}},
             {{"at_us", 4000}, {"break_us", 2000}}}}}}}};
    buildUartHardware(dev, {{"cards", {isaCard(uarts)}}});
    auto* cable = findPeer<NullModemCable>(dev, "A");
    ASSERT_NE(cable, nullptr);
    EXPECT_EQ(findPeer<NullModemCable>(dev, "C"), cable) << "one cable for both ends";
    EXPECT_NE(findPeer<LoopbackPlug>(dev, "B"), nullptr);
    auto* scripted = findPeer<ScriptedPeer>(dev, "D");
    ASSERT_NE(scripted, nullptr);
    EXPECT_EQ(scripted->format(), LineFormat::of(9600, 7, Parity::Even));
    // Asking for the wrong peer type gives null, even though D does have a peer.
    EXPECT_EQ(findPeer<LoopbackPlug>(dev, "D"), nullptr);
    // The script runs on the device's clock.
    Uart16550& d = findUart(dev, "D");
    // 0x1A is 7 data bits, even parity and one stop bit, the same as the peer's format. No divisor
    // is written, so the test relies on the rate D already has.
    d.write8(LCR, 0x1A);
    // Turns the FIFOs on, since the script's bytes pile up unread until the run is over.
    d.write8(FCR, 0x01);
    // A 7E1 frame at 9600 baud is 10 bits, about 1.04 ms. Five bytes starting at 2 ms plus a 2 ms
    // break end near 9.2 ms, well within 15 ms.
    dev.kernel().runFor(15 * kMillisecond);
    std::string got;
    while (d.peekLsr() & LSR_DATA_READY) got += char(d.read8(RBR));
    // 255 arrives as 0x7F because the frame has 7 data bits. The break reads as a single zero byte
    // and comes last, although it falls due at 4 ms while earlier bytes are still going out. The
    // zero is appended separately because a string built from a literal would stop at it.
    EXPECT_EQ(got, std::string("hi\x01\x02\x7F") + '\0');
    EXPECT_FALSE(d.modemInputPins().cts);
}

// A scripted peer with answers replies to what it hears, and only to that.
TEST(UartBoard, ScriptedPeerAnswersItsRequests) {
    Device& dev = Device::create();
    // A request or reply can be text or a list of byte values, and this peer has one answer of
    // each kind.
    json uarts = {{{"id", "A"},
                   {"peer",
                    {{"type", "scripted"},
                     {"answers",
                      {{{"request", "PING\r"}, {"reply", "PONG\r"}},
                       {{"request", {1, 2}}, {"reply", {3}}}}}}}}};
    buildUartHardware(dev, {{"cards", {isaCard(uarts)}}});
    Uart16550& a = findUart(dev, "A");
    a.write8(LCR, 0x83);  // divisor latch: 9600 baud
    // The divisor divides 115200, so 12 gives 9600.
    a.write8(DLL, 12);
    a.write8(DLM, 0);
    // Clearing the top bit also closes the divisor latch. Until then, offset 0 is the low divisor
    // byte and not THR and RBR, so this must come before any data is exchanged.
    a.write8(LCR, 0x03);  // 8N1
    a.write8(FCR, 0x01);
    // Writes the whole text at once, which needs the FIFO, then lets 30 ms pass and drains what
    // came back. Five bytes each way take about 10.4 ms at 9600 8N1. Draining fully keeps one
    // exchange's reply out of the next.
    auto exchange = [&](const std::string& sent) {
        for (char c : sent) a.write8(THR, static_cast<std::uint8_t>(c));
        dev.kernel().runFor(30 * kMillisecond);
        std::string got;
        while (a.peekLsr() & LSR_DATA_READY) got += char(a.read8(RBR));
        return got;
    };
    EXPECT_EQ(exchange("PING\r"), "PONG\r");
    EXPECT_EQ(exchange("PONG\r"), "") << "not a request";
    // The request matches although other bytes came before it, so the peer looks at the end of
    // what it has heard and not at the whole of it.
    EXPECT_EQ(exchange(std::string("xx\x01\x02")), "\x03") << "the request ends what it heard";
}

// One faulty "uarts" value, which the test puts on the ISA card, and the text its rejection must
// contain.
struct BadEntry {
    const char* name;
    json uarts;
    const char* message;  // a part of the reason
};

// GoogleTest finds this by argument lookup and prints the short case name when a test fails.
void PrintTo(const BadEntry& b, std::ostream* os) {
    *os << b.name;
}

class UartBoardRefuses : public ::testing::TestWithParam<BadEntry> {};

TEST_P(UartBoardRefuses, WithAReasonNamingTheField) {
    Device& dev = Device::create();
    try {
        buildUartHardware(dev, {{"cards", {isaCard(GetParam().uarts)}}});
        // Reached if the faulty board was built without an exception. An exception of another type
        // is not caught below and fails the test too.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        // Looks for a part of the reason, so a case may pin just the field path, such as
        // "uarts[0].irq", and leave the wording free.
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Each case has a single fault, and the path in its message says which entry is blamed. In
// Overlap, A fills the eight ports 0x3F8 to 0x3FF, so B at 0x3FC lands inside them. In
// EndCabledElsewhere, A's cable already holds B, so the error is reported at B's own "to". The
// names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartBoardRefuses,
    ::testing::Values(
        BadEntry{"NotAList", json::object(), "cards[0].uarts: must be a list"},
        BadEntry{"UnknownField", {{{"id", "A"}, {"speed", 1}}}, "unknown field 'speed'"},
        BadEntry{"NoId", {{{"base", 1016}}}, "cards[0].uarts[0]: needs the field 'id'"},
        BadEntry{"IdNotText", {{{"id", 5}}}, "cards[0].uarts[0].id: must be a text"},
        BadEntry{"DuplicateId", {{{"id", "A"}}, {{"id", "A"}}}, "uarts[1].id: 'A' is used twice"},
        BadEntry{"BaseNotNumber", {{{"id", "A"}, {"base", "3F8"}}}, "uarts[0].base"},
        BadEntry{"IrqTooLarge", {{{"id", "A"}, {"irq", 300}}}, "uarts[0].irq"},
        BadEntry{"NoFifthBase",
                 {{{"id", "A"}}, {{"id", "B"}}, {{"id", "C"}}, {{"id", "D"}}, {{"id", "E"}}},
                 "uarts[4].base"},
        BadEntry{"Overlap", {{{"id", "A"}}, {{"id", "B"}, {"base", 0x3FC}}}, "overlaps"},
        BadEntry{"PeerWithoutType",
                 {{{"id", "A"}, {"peer", json::object()}}},
                 "uarts[0].peer: needs the field 'type'"},
        BadEntry{"UnknownPeer",
                 {{{"id", "A"}, {"peer", {{"type", "modem"}}}}},
                 "uarts[0].peer.type: 'modem' is not"},
        BadEntry{"CableToNobody",
                 {{{"id", "A"}, {"peer", {{"type", "null_modem"}, {"to", "Z"}}}}},
                 "uarts[0].peer.to: no UART 'Z'"},
        BadEntry{"CableToItself",
                 {{{"id", "A"}, {"peer", {{"type", "null_modem"}, {"to", "A"}}}}},
                 "uarts[0].peer.to"},
        BadEntry{"CableWithoutTo",
                 {{{"id", "A"}, {"peer", {{"type", "null_modem"}}}}},
                 "needs the field 'to'"},
        BadEntry{"EndTakenByAnotherPeer",
                 {{{"id", "A"}, {"peer", {{"type", "null_modem"}, {"to", "B"}}}},
                  {{"id", "B"}, {"peer", {{"type", "loopback"}}}}},
                 "uarts[1].peer"},
        BadEntry{"EndCabledElsewhere",
                 {{{"id", "A"}, {"peer", {{"type", "null_modem"}, {"to", "B"}}}},
                  {{"id", "B"}, {"peer", {{"type", "null_modem"}, {"to", "C"}}}},
                  {{"id", "C"}}},
                 "uarts[1].peer.to"},
        BadEntry{"LoopbackWithExtra",
                 {{{"id", "A"}, {"peer", {{"type", "loopback"}, {"to", "B"}}}}},
                 "unknown field 'to'"},
        BadEntry{"ScriptStepWithoutTime",
                 {{{"id", "A"}, {"peer", {{"type", "scripted"}, {"script", {{{"send", "x"}}}}}}}},
                 "peer.script[0]: needs exactly one of 'at_us' and 'at_ms'"},
        BadEntry{"ScriptStepDoingNothing",
                 {{{"id", "A"}, {"peer", {{"type", "scripted"}, {"script", {{{"at_us", 1}}}}}}}},
                 "peer.script[0]: does nothing"},
        BadEntry{
            "ScriptByteTooLarge",
            {{{"id", "A"},
              {"peer", {{"type", "scripted"}, {"script", {{{"at_us", 1}, {"send", {256}}}}}}}}},
            "peer.script[0].send[0]"},
        BadEntry{"ScriptLineNotFlag",
                 {{{"id", "A"},
                   {"peer", {{"type", "scripted"}, {"script", {{{"at_us", 1}, {"cts", 1}}}}}}}},
                 "peer.script[0].cts: must be true or false"},
        BadEntry{
            "FormatBadParity",
            {{{"id", "A"},
              {"peer", {{"type", "scripted"}, {"format", {{"baud", 9600}, {"parity", "e"}}}}}}},
            "peer.format"},
        BadEntry{
            "FormatBadStopBits",
            {{{"id", "A"},
              {"peer", {{"type", "scripted"}, {"format", {{"baud", 9600}, {"stop_bits", 3}}}}}}},
            "peer.format.stop_bits"},
        BadEntry{"AnswersNotList",
                 {{{"id", "A"}, {"peer", {{"type", "scripted"}, {"answers", "PING"}}}}},
                 "peer.answers: must be a list"},
        BadEntry{
            "AnswerWithoutReply",
            {{{"id", "A"}, {"peer", {{"type", "scripted"}, {"answers", {{{"request", "PING"}}}}}}}},
            "peer.answers[0]: needs the fields 'request' and 'reply'"},
        BadEntry{
            "AnswerToNothing",
            {{{"id", "A"},
              {"peer", {{"type", "scripted"}, {"answers", {{{"request", ""}, {"reply", "x"}}}}}}}},
            "peer.answers[0].request: must not be empty"},
        BadEntry{"AnswerWithExtra",
                 {{{"id", "A"},
                   {"peer",
                    {{"type", "scripted"},
                     {"answers", {{{"request", "a"}, {"reply", "b"}, {"delay", 1}}}}}}}},
                 "unknown field 'delay'"},
        BadEntry{"FormatNoBaud",
                 {{{"id", "A"}, {"peer", {{"type", "scripted"}, {"format", json::object()}}}}},
                 "peer.format: needs the field 'baud'"}),
    [](const ::testing::TestParamInfo<BadEntry>& info) { return std::string(info.param.name); });

TEST(UartBoard, PciCardWithAListBaseNeedsAnExplicitBase) {
    Device& dev = Device::create();
    json card = pciCard({{{"id", "P"}}});
    // Replaces the number with a one-element list, the shape that the ISA card accepts. Here it
    // must be refused, even though there is one entry and one string. The exception type is
    // checked, but not its text.
    card["values"]["IoBase"] = {"D000"};
    EXPECT_THROW(buildUartHardware(dev, {{"cards", {card}}}), std::invalid_argument);
}

}  // namespace
}  // namespace zan::sim
