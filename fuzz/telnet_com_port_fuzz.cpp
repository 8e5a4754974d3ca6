// libFuzzer harness for the Telnet / COM-PORT-OPTION codec of zan-sim's RFC 2217 server.
//
// Each input is a client's byte stream: its first byte picks how the stream is cut into the
// reads the server would see, the rest is the stream. The rules that hold for any input:
//   - the cut changes nothing: data, commands, negotiation answers and the codec's counts are
//     the same as for the stream taken whole (a state that lives across reads is kept right);
//   - a connection that does not open with a negotiation is a plain stream: data is the input
//     (a lone first IAC waits for the byte after it);
//   - data never holds more bytes than came in, a command's value never more than a bounded
//     subnegotiation holds, whatever the stream (no byte of the client's is kept without limit);
//   - every negotiation answer is IAC with WILL, WONT, DO or DONT and an option, and answers one
//     request: there are never more answers than the client's negotiations;
//   - what the server sends back decodes to itself: the data it escapes comes back as that data
//     and an answer it encodes as that command, with nothing else.
// A broken rule aborts, which libFuzzer records as a crash with the input.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/endpoints/telnet_com_port.h"

namespace {

using zan::fuzz::broken;
using zan::tools::TelnetComPort;
using namespace zan::tools::rfc2217;
using Bytes = std::vector<std::uint8_t>;
constexpr const char* kName = "telnet_com_port_fuzz";

struct Decoded {
    Bytes data;
    std::vector<TelnetComPort::Command> commands;
    Bytes reply;
    std::uint64_t oversized = 0;
    std::uint64_t malformed = 0;
    bool telnet = false;
    bool agreed = false;
};

bool sameCommands(const std::vector<TelnetComPort::Command>& a,
                  const std::vector<TelnetComPort::Command>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].code != b[i].code || a[i].value != b[i].value) return false;
    }
    return true;
}

// Feeds `stream` in reads cut where `cut` says (a byte of it per read: its low bits are the
// read's length); cut 0 takes it whole.
Decoded decode(const Bytes& stream, std::uint8_t cut, TelnetComPort& codec) {
    Decoded d;
    std::size_t at = 0;
    std::uint32_t seed = cut;
    while (at < stream.size()) {
        std::size_t n = stream.size() - at;
        if (cut != 0) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 16) % (cut & 0x1F ? (cut & 0x1F) : 64));
        }
        codec.receive(stream.data() + at, n, d.data, d.commands, d.reply);
        at += n;
    }
    d.oversized = codec.oversized();
    d.malformed = codec.malformed();
    d.telnet = codec.telnet();
    d.agreed = codec.comPortAgreed();
    return d;
}

void checkRoundTrip(const Bytes& data, const std::vector<TelnetComPort::Command>& commands) {
    TelnetComPort client;
    // Opened as Telnet with the option agreed, as a client of the server would have it.
    const Bytes open = {kIac, kWill, kComPort};
    Bytes ignored;
    std::vector<TelnetComPort::Command> none;
    client.receive(open.data(), open.size(), ignored, none, ignored);
    Bytes wire;
    client.encodeData(data.data(), data.size(), wire);
    for (const auto& c : commands) {
        if (c.code > kPurgeData) continue;  // the server answers only the commands it knows
        TelnetComPort::encodeAnswer(c.code, c.value, wire);
    }
    Decoded back = decode(wire, 0, client);
    if (back.data != data) broken(kName, "escaped data does not decode to itself");
    std::size_t expected = 0;
    for (const auto& c : commands) {
        if (c.code > kPurgeData) continue;  // the server answers only the commands it knows
        if (expected >= back.commands.size() ||
            back.commands[expected].code != c.code + kServerOffset ||
            back.commands[expected].value != c.value) {
            broken(kName, "an encoded answer does not decode to itself");
        }
        ++expected;
    }
    if (back.commands.size() != expected) broken(kName, "decoding made up a command");
    if (back.malformed != 0 || back.oversized != 0) broken(kName, "own encoding is malformed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t cut = input[0];
    const Bytes stream(input + 1, input + size);

    TelnetComPort whole;
    TelnetComPort pieces;
    Decoded a = decode(stream, 0, whole);
    Decoded b = decode(stream, cut, pieces);
    if (a.data != b.data) broken(kName, "the cut changed the data");
    if (!sameCommands(a.commands, b.commands)) broken(kName, "the cut changed the commands");
    if (a.reply != b.reply) broken(kName, "the cut changed the answers");
    if (a.oversized != b.oversized || a.malformed != b.malformed || a.telnet != b.telnet ||
        a.agreed != b.agreed) {
        broken(kName, "the cut changed the codec's state");
    }

    bool opensTelnet =
        stream.size() >= 2 && stream[0] == kIac && stream[1] >= kSb && stream[1] <= kDont;
    // A lone first IAC waits for the byte that decides.
    bool decided = stream.size() >= 2 || (stream.size() == 1 && stream[0] != kIac);
    if (decided && !opensTelnet && a.data != stream) {
        broken(kName, "a plain stream did not come through as it is");
    }
    if (decided && a.telnet != opensTelnet) broken(kName, "wrong mode");
    if (a.data.size() > stream.size()) broken(kName, "more data out than came in");
    for (const auto& c : a.commands) {
        if (c.value.size() + 2 > TelnetComPort::kMaxSubnegotiation) {
            broken(kName, "a command's value is past the subnegotiation bound");
        }
    }
    if (a.reply.size() % 3 != 0) broken(kName, "a negotiation answer is cut short");
    std::size_t negotiations = 0;
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        if (stream[i] == kIac && stream[i + 1] >= kWill && stream[i + 1] <= kDont) ++negotiations;
    }
    for (std::size_t i = 0; i < a.reply.size(); i += 3) {
        if (a.reply[i] != kIac || a.reply[i + 1] < kWill || a.reply[i + 1] > kDont) {
            broken(kName, "a negotiation answer is no IAC verb option");
        }
    }
    if (a.reply.size() / 3 > negotiations) broken(kName, "more answers than negotiations");

    checkRoundTrip(a.data, a.commands);
    return 0;
}
