// The server side of Telnet with the COM-PORT-OPTION, bytes in and out: a plain client keeps a
// plain stream, a Telnet client gets its options answered once, its 0xFF data undoubled, its
// subnegotiations as commands; what goes back is escaped.
#include "tools/endpoints/telnet_com_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace zan::tools {
namespace {

using namespace rfc2217;
using Bytes = std::vector<std::uint8_t>;

struct Received {
    Bytes data;
    std::vector<TelnetComPort::Command> commands;
    Bytes reply;
};

Received feed(TelnetComPort& t, const Bytes& in) {
    Received r;
    t.receive(in.data(), in.size(), r.data, r.commands, r.reply);
    return r;
}

TEST(TelnetComPort, AClientThatStartsWithDataIsAPlainStreamBothWays) {
    TelnetComPort t;
    Received r = feed(t, {'a', kIac, kWill, kComPort, kIac});
    EXPECT_EQ(r.data, (Bytes{'a', kIac, kWill, kComPort, kIac}));
    EXPECT_TRUE(r.reply.empty());
    EXPECT_FALSE(t.telnet());
    Bytes out;
    const Bytes back = {kIac, 'b'};
    t.encodeData(back.data(), back.size(), out);
    EXPECT_EQ(out, back);
}

TEST(TelnetComPort, AStreamThatOnlyStartsWith0xFFStaysPlainWhereverItIsSplit) {
    const Bytes stream = {kIac, kIac, 0, kIac, kWill, 'z'};
    for (std::size_t split = 1; split <= stream.size(); ++split) {
        SCOPED_TRACE(split);
        TelnetComPort t;
        Received a = feed(t, Bytes(stream.begin(), stream.begin() + split));
        Received b = feed(t, Bytes(stream.begin() + split, stream.end()));
        a.data.insert(a.data.end(), b.data.begin(), b.data.end());
        EXPECT_EQ(a.data, stream);
        EXPECT_FALSE(t.telnet());
    }
}

TEST(TelnetComPort, OptionsAreAnsweredOnceAndUnknownOnesRefused) {
    TelnetComPort t;
    Received r = feed(
        t, {kIac, kWill, kComPort, kIac, kDo, kBinary, kIac, kDo, kEcho, kIac, kWill, kComPort});
    EXPECT_TRUE(t.telnet());
    EXPECT_TRUE(t.comPortAgreed());
    EXPECT_TRUE(t.comPortJustAgreed());
    // The repeated WILL is no change of state and gets no answer: negotiations never loop.
    EXPECT_EQ(r.reply, (Bytes{kIac, kDo, kComPort, kIac, kWill, kBinary, kIac, kWont, kEcho}));
    Received again = feed(t, {kIac, kWont, kComPort});
    EXPECT_EQ(again.reply, (Bytes{kIac, kDont, kComPort}));
    EXPECT_FALSE(t.comPortJustAgreed());
}

TEST(TelnetComPort, DataAndSubnegotiationsComeApartAcrossAnySplit) {
    // 'x', 0xFF as data, SET-BAUDRATE 0x0001C2FF with its 0xFF doubled, 'y'.
    const Bytes stream = {kIac,         kWill, kComPort, 'x',  kIac, kIac, kIac, kSb, kComPort,
                          kSetBaudRate, 0x00,  0x01,     0xC2, kIac, kIac, kIac, kSe, 'y'};
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE(split);
        TelnetComPort t;
        Received a = feed(t, Bytes(stream.begin(), stream.begin() + split));
        Received b = feed(t, Bytes(stream.begin() + split, stream.end()));
        EXPECT_TRUE(t.telnet());
        a.data.insert(a.data.end(), b.data.begin(), b.data.end());
        a.commands.insert(a.commands.end(), b.commands.begin(), b.commands.end());
        EXPECT_EQ(a.data, (Bytes{'x', kIac, 'y'}));
        ASSERT_EQ(a.commands.size(), 1u);
        EXPECT_EQ(a.commands[0].code, kSetBaudRate);
        EXPECT_EQ(a.commands[0].value, (Bytes{0x00, 0x01, 0xC2, 0xFF}));
    }
}

// An unterminated subnegotiation keeps no more than the bound, however long it runs; when it
// ends it is dropped whole and counted, and what follows is served as usual.
TEST(TelnetComPort, AnOversizedSubnegotiationIsBoundedAndDropped) {
    TelnetComPort t;
    feed(t, {kIac, kWill, kComPort, kIac, kSb, kComPort, kSignature});
    const Bytes run(64 * 1024, 'z');
    for (int i = 0; i < 64; ++i) {
        Received r = feed(t, run);
        ASSERT_TRUE(r.data.empty());
        ASSERT_TRUE(r.commands.empty());
    }
    Received end =
        feed(t, {kIac, kSe, 'd', kIac, kSb, kComPort, kSetBaudRate, 0, 0, 0x25, 0x80, kIac, kSe});
    EXPECT_EQ(t.oversized(), 1u);
    EXPECT_EQ(end.data, (Bytes{'d'}));
    ASSERT_EQ(end.commands.size(), 1u);
    EXPECT_EQ(end.commands[0].code, kSetBaudRate);
    // The longest one kept is still served.
    Bytes longest = {kIac, kSb, kComPort, kSignature};
    longest.resize(2 + TelnetComPort::kMaxSubnegotiation, 's');
    longest.insert(longest.end(), {kIac, kSe});
    Received kept = feed(t, longest);
    ASSERT_EQ(kept.commands.size(), 1u);
    EXPECT_EQ(kept.commands[0].value.size(), TelnetComPort::kMaxSubnegotiation - 2);
    EXPECT_EQ(t.oversized(), 1u);
}

// A subnegotiation begun inside another, or a negotiation inside one: the unfinished one is
// dropped, the inner one served, and no byte of either becomes data.
TEST(TelnetComPort, ANestedSubnegotiationPutsNothingOnTheLine) {
    struct Case {
        const char* what;
        Bytes in;
        std::size_t commands;
        Bytes data;  // after IAC NOP the connection is back in data
        Bytes reply;
    };
    const Case cases[] = {
        {"SB inside SB",
         {kIac, kSb, kComPort, kSetBaudRate, kIac, kSb, kComPort, kSetBaudRate, 0, 0, 0x25, 0x80,
          kIac, kSe},
         1,
         {},
         {}},
        {"WILL inside SB",
         {kIac, kSb, kComPort, kSetBaudRate, 1, kIac, kWill, kEcho},
         0,
         {},
         {kIac, kDont, kEcho}},
        {"NOP inside SB",
         {kIac, kSb, kComPort, kSetBaudRate, 1, 2, kIac, 241, 3, 4},
         0,
         {3, 4},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TelnetComPort t;
        feed(t, {kIac, kWill, kComPort});
        Received r = feed(t, c.in);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.reply, c.reply);
        EXPECT_EQ(r.commands.size(), c.commands);
        EXPECT_EQ(t.malformed(), 1u);
    }
}

TEST(TelnetComPort, AnswersAndDataToATelnetClientAreEscaped) {
    TelnetComPort t;
    feed(t, {kIac, kWill, kComPort});
    Bytes out;
    const Bytes data = {1, kIac, 2};
    t.encodeData(data.data(), data.size(), out);
    EXPECT_EQ(out, (Bytes{1, kIac, kIac, 2}));
    out.clear();
    TelnetComPort::encodeAnswer(kSetModemStateMask, {kIac}, out);
    EXPECT_EQ(out, (Bytes{kIac, kSb, kComPort, 111, kIac, kIac, kIac, kSe}));
}

}  // namespace
}  // namespace zan::tools
