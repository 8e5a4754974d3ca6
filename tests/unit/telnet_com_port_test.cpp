// The server side of Telnet with the COM-PORT-OPTION, bytes in and out: a plain client keeps a
// plain stream, a Telnet client gets its options answered once, its 0xFF data undoubled, its
// subnegotiations as commands; what goes back is escaped.
#include "tools/telnet_com_port.h"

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
