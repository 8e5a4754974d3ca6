// The printer trace's decoded tracks, with the driver on the host side: the mode of the link, the
// bytes printed and the device ID the printer sent, each where it was on the wires; and the
// GTKWave save file that opens them beside the data lines.
#include "sim/hw/parallel_vcd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parallel/ieee1284.h"
#include "tests/support/parallel_fixture.h"

namespace {

namespace sim = zan::sim;
using sim::kMicrosecond;
using sim::Nanos;

struct Value {
    Nanos at;  // trace time
    std::string text;
};

// The string tracks of a VCD text by name, each value with its time.
std::map<std::string, std::vector<Value>> stringTracks(const std::string& vcd) {
    std::map<std::string, std::string> names;  // id -> name
    std::map<std::string, std::vector<Value>> tracks;
    std::istringstream in(vcd);
    std::string line;
    Nanos at = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$var") {
            std::string type, width, id, name;
            words >> type >> width >> id >> name;
            if (type == "string") names[id] = name;
        } else if (!first.empty() && first[0] == '#') {
            at = std::stoll(first.substr(1));
        } else if (!first.empty() && first[0] == 's') {
            std::string id;
            words >> id;
            tracks[names.at(id)].push_back({at, first.substr(1)});
        }
    }
    return tracks;
}

// The values of a track without the idle mark between bytes.
std::vector<std::string> labels(const std::vector<Value>& track) {
    std::vector<std::string> out;
    for (const Value& v : track) {
        if (v.text != "-") out.push_back(v.text);
    }
    return out;
}

class PrinterTrace : public zan::test::ParallelTest {
  protected:
    std::string path(const std::string& name) {
        return std::string(ZAN_BINARY_DIR) + "/tests/parallel_vcd_test." +
               std::to_string(::getpid()) + "." + name;
    }
};

TEST_F(PrinterTrace, TheTracksShowTheModesTheDeviceIdAndThePrintedText) {
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setDeviceId("MFG:Z;MDL:P;");
    auto& trace = device().add<sim::ParallelVcdTrace>(port());
    const Nanos start = kernel().now();
    initAndOpen();  // probes nibble mode, then reads the device ID
    const std::string text = "Hi -\r\n~";
    DWORD written = 0;
    runThread([&] { written = LPT_Write(context(), text.data(), text.size()); });
    ASSERT_EQ(written, text.size());
    ASSERT_EQ(printer.printedText(), text);
    device().events().advanceTo(kernel().now() + 100 * kMicrosecond);  // the last nAck pulse

    const std::string vcd = trace.text();
    for (const char* declared : {"$var string 1 ; Mode $end", "$var string 1 < Host_bytes $end",
                                 "$var string 1 = Peripheral_bytes $end"}) {
        EXPECT_NE(vcd.find(declared), std::string::npos) << declared;
    }
    auto tracks = stringTracks(vcd);
    EXPECT_EQ(labels(tracks["Mode"]),
              (std::vector<std::string>{"compatibility", "negotiation", "nibble", "termination",
                                        "compatibility", "negotiation", "device_ID", "termination",
                                        "compatibility"}));
    // The two length bytes count themselves: 12 + 2.
    EXPECT_EQ(labels(tracks["Peripheral_bytes"]),
              (std::vector<std::string>{"0x00", "0x0E", "M", "F", "G", ":", "Z", ";", "M", "D", "L",
                                        ":", "P", ";"}));
    // Space and '-' (the idle mark) in hex, as every byte that is not printable.
    EXPECT_EQ(labels(tracks["Host_bytes"]),
              (std::vector<std::string>{"request=0x00", "request=0x04", "H", "i", "0x20", "0x2D",
                                        "0x0D", "0x0A", "~"}));

    // Each printed byte from the strobe's falling edge, when the printer takes it, to the end of
    // its nAck pulse (Busy 10 us, nAck 5 us), then idle.
    const auto& host = tracks["Host_bytes"];
    std::vector<Nanos> printedAt;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i].text == "-" || host[i].text.rfind("request=", 0) == 0) continue;
        printedAt.push_back(host[i].at + start);
        ASSERT_LT(i + 1, host.size());
        EXPECT_EQ(host[i + 1].text, "-") << host[i].text;
        EXPECT_EQ(host[i + 1].at - host[i].at, 15 * kMicrosecond) << host[i].text;
    }
    EXPECT_EQ(printedAt, printer.printedTimes());
}

TEST_F(PrinterTrace, AnEcpChannelReadShowsItsCommandAndTheReplyAndAStrobeWhileBusyIsMarked) {
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setChannelText(32, "OK");
    auto& trace = device().add<sim::ParallelVcdTrace>(port());
    DWORD n = 0;
    BYTE reply[16] = {};
    runThread([&] { n = Read_Ecp_Channel(32, kBase, reply, sizeof reply); });
    ASSERT_EQ(n, 3u);
    // Two strobes by hand, the second while the printer is still busy with the first.
    port().write8(0, 'A');
    port().write8(2, 0x0D);
    port().write8(2, 0x0C);
    device().events().advanceTo(device().events().now() + 2 * kMicrosecond);
    port().write8(0, 'B');
    port().write8(2, 0x0D);
    port().write8(2, 0x0C);
    device().events().advanceTo(device().events().now() + 40 * kMicrosecond);
    ASSERT_EQ(printer.lostStrobes(), 1u);

    auto tracks = stringTracks(trace.text());
    // The read resets the printer first, and turns the link forward again before it terminates.
    EXPECT_EQ(
        labels(tracks["Mode"]),
        (std::vector<std::string>{"compatibility", "reset", "compatibility", "negotiation", "ECP",
                                  "ECP_reverse", "ECP", "termination", "compatibility"}));
    EXPECT_EQ(labels(tracks["Peripheral_bytes"]), (std::vector<std::string>{"0x03", "O", "K"}));
    EXPECT_EQ(labels(tracks["Host_bytes"]),
              (std::vector<std::string>{"request=0x10", "cmd=0xA0", "A", "B!busy"}));
}

TEST_F(PrinterTrace, TheSaveFileShowsTheTracksBesideTheDataLinesAndOpensOnThePrintedBytes) {
    sim::Ieee1284Printer& printer = attachPrinter();
    printer.setDeviceId("MFG:Z;MDL:P;");
    auto& trace = device().add<sim::ParallelVcdTrace>(port());
    const Nanos start = kernel().now();
    initAndOpen();
    const std::string text(40, 'x');
    runThread([&] { LPT_Write(context(), text.data(), text.size()); });
    ASSERT_EQ(printer.printedText(), text);

    const std::string gtkw = path("lpt.gtkw");
    ASSERT_TRUE(trace.writeSaveFile(gtkw, path("lpt.vcd")));
    std::ifstream in(gtkw);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(gtkw.c_str());
    auto at = [&](const std::string& line) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(line, 0) == 0) return i;
        }
        ADD_FAILURE() << line << " not in the save file";
        return lines.size();
    };
    // The mode above the wires, each byte track beside its bus.
    EXPECT_LT(at("parallel.Mode"), at("parallel.nStrobe"));
    EXPECT_EQ(at("#{parallel.Data[7:0]}") + 2, at("parallel.Host_bytes"));
    EXPECT_EQ(at("parallel.Host_bytes") + 2, at("parallel.Peripheral_bytes"));
    EXPECT_EQ(at("parallel.Peripheral_bytes") + 2, at("#{parallel.PeripheralData[7:0]}"));
    // The view: from just before the first printed byte, across about two dozen of them (not
    // the device ID read before, nor the whole job).
    const Nanos firstPrinted = printer.printedTimes().front() - start;
    const std::string timestart = lines[at("[timestart] ")].substr(12);
    const Nanos from = std::stoll(timestart);
    EXPECT_LE(from, firstPrinted);
    EXPECT_GT(from, firstPrinted - 3 * 15 * kMicrosecond);
    const Nanos the24th = printer.printedTimes()[23] - start;
    const Nanos the30th = printer.printedTimes()[29] - start;
    EXPECT_LT(from, the24th);
    // "*Z" zooms to 2^Z ns per 200-pixel frame, a span of about 1000 pixels.
    const std::string zoom = lines[at("*")].substr(1, lines[at("*")].find(' ') - 1);
    const double span = 1000.0 * std::exp2(-std::stod(zoom)) / 200;
    EXPECT_GT(from + static_cast<Nanos>(span), the24th);
    EXPECT_LT(from + static_cast<Nanos>(span), the30th);
}

}  // namespace
