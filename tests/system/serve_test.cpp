// `zan-sim serve` as a client drives it: the built binary over pipes, one JSON request per line,
// one response per line. Sessions open ports through the device manager, move bytes through a
// loopback plug and a scripted peer, print, exit processes, inject faults; every kind of bad
// input gets an error line and leaves the device as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sigrok.h"
#include "tests/support/work_folder.h"
#include "tests/support/zan_sim_program.h"

namespace {

using nlohmann::json;
using zan::test::ChildProcess;
using zan::test::hexOf;
using zan::test::kZanSim;
using namespace std::chrono_literals;

// One character at 9600 baud, 8N1: ten bits of 104166.667 ns.
constexpr std::uint64_t kFrame9600 = 1041667;
// From a start bit's leading edge to the middle of its stop bit, where a receiver takes the
// character: 9.5 bits.
constexpr std::uint64_t kStopSample9600 = 989583;

// COM1: built in; COM2: a UART with a loopback plug; COM3: to COM6: the ISA bridge's four
// UARTs, the first ("B") with a scripted peer; LPT1: with a printer.
const char* kServeBoard = R"({
  "active": [{"name": "COM1:", "key": "Drivers\\BuiltIn\\Serial", "prefix": "COM"}],
  "cards": [
    {"name": "serial-card",
     "values": {"SubSystemID": 4096, "SubVendorID": 40960, "SysIntr": 16, "irq": 9,
                "IoBase": 53248},
     "uarts": [{"id": "A", "peer": {"type": "loopback"}}]},
    {"name": "isa-card",
     "values": {"SubSystemID": 12308, "SubVendorID": 40960, "SysIntr": 17, "irq": 10,
                "IoBase": ["3F8", "2F8", "3E8", "2E8"]},
     "uarts": [{"id": "B", "peer": {"type": "scripted"}}]},
    {"name": "parallel-card",
     "values": {"SubSystemID": 8192, "SubVendorID": 40960, "SysIntr": 18, "irq": 11,
                "IoBase": ["378", "778"]},
     "parallel": {"base": 888, "peripheral": {"type": "printer"}}}]})";

// Drives one `serve` process per test. start() launches it, the helpers below exchange one request
// for one response at a time, and TearDown() ends it. A call on an application thread takes three
// requests: one that hands out a ticket, a `run` that moves virtual time until that ticket is
// finished, and a `result` that fetches what the call returned. Requests that need no thread, such
// as `time` or `uart`, are answered directly through ok().
class Serve : public ::testing::Test {
  protected:
    // extra goes after the fixed arguments, so a test adds options such as --no-boot or
    // --trace-dir without repeating the board. The board file is written into work_ before the
    // process is launched, because the process is given its path.
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {kZanSim, "serve", "--board",
                                         work_.write("board.json", kServeBoard)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_ = std::make_unique<ChildProcess>(argv);
        // An ASSERT in a helper returns from the helper alone: the test is marked failed, but its
        // body goes on after start().
        ASSERT_TRUE(child_->started());
    }
    void TearDown() override {
        // child_ is still null when a test ends without having called start(), as the sigrok test
        // does when it skips itself.
        if (!child_) return;
        child_->closeStdin();
        // End of input is how a session is ended, so each started test also checks that the server
        // then leaves with status 0. The comparison is between optionals: an empty status fails
        // just as a non-zero one does.
        auto status = child_->wait(30s);
        EXPECT_EQ(status, std::optional<int>(0)) << child_->errorOutput();
    }
    // One raw line out, its response in.
    json sendLine(const std::string& line) {
        // Writes and reads strictly alternate. A request answered by no line, or by two, would
        // shift each later response onto the wrong request, which is why even malformed and empty
        // lines are sent through here.
        EXPECT_TRUE(child_->writeLine(line));
        auto response = child_->readLine(30s);
        if (!response) {
            // The line is cut to 200 characters because one of the bad inputs is more than 33
            // million characters long.
            ADD_FAILURE() << "no response to " << line.substr(0, 200) << "\n"
                          << child_->errorOutput();
            // This reply has an "error" and no "ok", so ok() reports a failure on it as well,
            // while a test that looks for a particular error text does not find it.
            return json{{"error", "no response"}};
        }
        return json::parse(*response);
    }
    // For requests that must be accepted. An error reply has no "ok" field, so value() falls back
    // to false and the expectation fails with both sides printed. The reply is returned even then,
    // since this is an EXPECT and not an ASSERT.
    json ok(const json& request) {
        json r = sendLine(request.dump());
        EXPECT_EQ(r.value("ok", false), true) << request.dump() << " -> " << r.dump();
        return r;
    }
    // Hands over a call without waiting for it, which lets a test queue several calls on one
    // thread before any of them runs. The number returned is what `run` and `result` use to name
    // the call.
    std::uint64_t ticket(const json& request) { return ok(request)["ticket"]; }
    // Runs until the call has ended and gives its result.
    json finish(std::uint64_t t, const std::string& limit = "limit_s", std::uint64_t n = 10) {
        // The field name is a parameter so that a caller can pick another limit or unit; the
        // defaults give {"limit_s": 10}, ten seconds of virtual time. A call still blocked at the
        // limit gives another "end" than "finished" and fails here.
        json r = ok({{"op", "run"}, {"ticket", t}, {limit, n}});
        EXPECT_EQ(r["end"], "finished") << r.dump();
        // Asked for even if the run stopped at its limit, so the caller gets the call's state in
        // either case.
        return ok({{"op", "result"}, {"ticket", t}});
    }
    // Opens a device on the given thread, running virtual time until the open has ended. A handle
    // of 0 means the open failed; it is reported here and still returned, so later calls on it may
    // add failures of their own.
    std::uint32_t openPort(const std::string& thread, const std::string& name) {
        json r = finish(ticket({{"op", "open"}, {"thread", thread}, {"device", name}}));
        EXPECT_NE(r["handle"], 0) << r.dump();
        return r["handle"];
    }
    // Reading the clock does not advance it: the bad-input test compares two of these readings
    // with many refused requests in between and expects them equal.
    std::uint64_t now() { return ok({{"op", "time"}})["time_ns"]; }

    // Declared before child_ and therefore destroyed after it, so the folder with the board file
    // outlasts the object that holds the process.
    zan::test::WorkFolder work_;
    std::unique_ptr<ChildProcess> child_;
};

TEST_F(Serve, AnApplicationReadsBackWhatItWroteThroughALoopbackPlug) {
    start();
    json devices = ok({{"op", "devices"}})["devices"];
    // The device list is checked first because all that follows depends on the name COM2:; without
    // it the ASSERT ends the test with the list of names that do exist.
    bool found = false;
    for (const json& d : devices) found = found || d["name"] == "COM2:";
    ASSERT_TRUE(found) << devices.dump();

    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM2:");
    // Both calls are queued before any time passes. Running until the read has finished takes the
    // write along, since the thread works through its calls in order; that is why the write's
    // result can be fetched afterwards without a run of its own.
    std::uint64_t w =
        ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("hello")}});
    std::uint64_t r = ticket({{"op", "read"}, {"thread", "app"}, {"handle", h}, {"length", 5}});
    json read = finish(r);
    json write = ok({{"op", "result"}, {"ticket", w}});

    EXPECT_EQ(write["state"], "done");
    EXPECT_EQ(write["return"], 5);
    EXPECT_EQ(read["return"], 5);
    EXPECT_EQ(read["last_error"], 0);
    EXPECT_EQ(read["output"], hexOf("hello"));
    // The calls ran one after the other on the thread, and the last byte cannot be back before
    // the middle of the fifth stop bit: four frames and 9.5 bits after the first start bit.
    EXPECT_LE(write["start_ns"], write["end_ns"]);
    // Equality, not an order: no virtual time may pass between the end of one call on a thread and
    // the start of the next one queued behind it.
    EXPECT_EQ(read["start_ns"], write["end_ns"]);
    // In numbers, 4 x 1041667 + 989583 = 5156251 ns, about 5.16 ms after the write began. It is a
    // lower bound because the first start bit cannot come before the write's start. The fields are
    // read as 64-bit integers to keep nanoseconds exact.
    EXPECT_GE(read["end_ns"].get<std::uint64_t>(),
              write["start_ns"].get<std::uint64_t>() + 4 * kFrame9600 + kStopSample9600);

    // The read can end at the middle of the fifth stop bit, when half a bit, about 52 us at 9600
    // baud, is still to be sent. Two milliseconds cover that before the counters are read.
    ok({{"op", "run"}, {"for_ms", 2}});  // the last stop bit leaves the shift register
    json uart = ok({{"op", "uart"}, {"uart", "A"}});
    EXPECT_EQ(uart["format"], "9600 8N1");
    EXPECT_EQ(uart["peer"], "loopback");
    EXPECT_EQ(uart["counters"]["bytes_sent"], 5);
    EXPECT_EQ(uart["counters"]["bytes_received"], 5);

    json closed = finish(ticket({{"op", "close"}, {"thread", "app"}, {"handle", h}}));
    EXPECT_EQ(closed["return"], 1);
    // TearDown() looks at the exit status alone, so a test that wants to know about platform
    // misuse has to ask before the session ends.
    EXPECT_TRUE(ok({{"op", "misuses"}})["misuses"].empty());
}

TEST_F(Serve, AScriptedPeerHearsEachCharacterOneFrameApartAndItsErrorsReachTheReader) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM3:");
    json w =
        finish(ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("ABC")}}));
    ASSERT_EQ(w["return"], 3);
    // Three characters take about 3.1 ms on the line, so ten milliseconds are enough for those
    // still to be sent when the write returned.
    ok({{"op", "run"}, {"for_ms", 10}});
    json heard = ok({{"op", "peer_received"}, {"uart", "B"}});
    EXPECT_EQ(heard["data"], hexOf("ABC"));
    // An ASSERT, because the loop below indexes the list.
    ASSERT_EQ(heard["bytes"].size(), 3u);
    // Back to back from the transmit FIFO: exactly one character time apart.
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(heard["bytes"][i]["at_ns"].get<std::uint64_t>() -
                      heard["bytes"][i - 1]["at_ns"].get<std::uint64_t>(),
                  kFrame9600)
            << heard.dump();
    }
    // "next" is the index to give as "since" in the following request. Asking from exactly that
    // index is allowed and gives an empty list; an index beyond what has been heard is refused, as
    // the bad-input test shows with 99.
    EXPECT_EQ(heard["next"], 3);
    EXPECT_TRUE(ok({{"op", "peer_received"}, {"uart", "B"}, {"since", 3}})["bytes"].empty());

    // The peer answers later: two clean bytes, one with a framing error, one clean. The line
    // error clears the receive FIFO, so the garbled byte never reaches the reader.
    std::uint64_t at = now() + 20 * 1000000ull;
    // The three requests carry the same at_ns, so the peer has to send their characters one after
    // the other in request order: X, Y, the garbled 0x5a, then W. The 20 ms lead leaves the time
    // still ahead when the requests arrive.
    ok({{"op", "peer_send"}, {"uart", "B"}, {"data", hexOf("XY")}, {"at_ns", at}});
    ok({{"op", "peer_send"}, {"uart", "B"}, {"data", "5a"}, {"error", "framing"}, {"at_ns", at}});
    ok({{"op", "peer_send"}, {"uart", "B"}, {"data", hexOf("W")}, {"at_ns", at}});
    // The length is 3 although four characters are sent: the garbled one does not count, so the
    // read is filled by W, the fourth on the line.
    json read = finish(ticket({{"op", "read"}, {"thread", "app"}, {"handle", h}, {"length", 3}}));
    EXPECT_EQ(read["return"], 3);
    EXPECT_EQ(read["output"], hexOf("XYW"));
    // W starts three frames after `at` and is taken 9.5 bits later: 3 x 1041667 + 989583 = 4114584
    // ns. An earlier end would mean that the garbled character took no time on the line or was
    // counted as data.
    EXPECT_GE(read["end_ns"].get<std::uint64_t>(), at + 3 * kFrame9600 + kStopSample9600);
    // The comm status request reports the framing error (CE_FRAME 0x08) in its first word.
    json status = finish(ticket({{"op", "ioctl"},
                                 {"thread", "app"},
                                 {"handle", h},
                                 {"code", "0x1B0030"},
                                 {"output_size", 16}}));
    EXPECT_EQ(status["return"], 1);
    EXPECT_EQ(status["actual"], 16);
    // Two hex digits stand for one byte, so eight digits are the first 32-bit word, low byte
    // first: 08 00 00 00 is the value 0x08. The 16 bytes are that word followed by the COMSTAT.
    EXPECT_EQ(status["output"].get<std::string>().substr(0, 8), "08000000") << status.dump();

    // CTS dropped by the peer shows in the modem status (MS_CTS_ON 0x10 gone, DSR and DCD on).
    ok({{"op", "peer_lines"}, {"uart", "B"}, {"cts", false}});
    json modem = finish(ticket({{"op", "ioctl"},
                                {"thread", "app"},
                                {"handle", h},
                                {"code", "0x1B0034"},
                                {"output_size", 4}}));
    // Low byte first again: 0xA0 is 0x80 for DCD plus 0x20 for DSR. With CTS still on it would be
    // 0xB0.
    EXPECT_EQ(modem["output"], "a0000000") << modem.dump();
}

TEST_F(Serve, ABreakScheduledOnThePeerEndsAWaitForCommEventsInTheRunThatReachesIt) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM3:");
    json mask = finish(ticket({{"op", "ioctl"},
                               {"thread", "app"},
                               {"handle", h},
                               {"code", "0x1B0028"},
                               {"input", "40000000"}}));  // EV_BREAK
    // The mask must be in place before the wait is queued, hence an ASSERT: without it the break
    // would not end the wait, and the checks below would fail for a reason that is hard to see.
    ASSERT_EQ(mask["return"], 1);
    std::uint64_t wait = ticket({{"op", "ioctl"},
                                 {"thread", "app"},
                                 {"handle", h},
                                 {"code", "0x1B002C"},
                                 {"output_size", 4}});
    // The break lies 50 ms ahead so that there is a stretch of time in which the wait can be seen
    // to be still going on.
    std::uint64_t at = now() + 50 * 1000000ull;
    ok({{"op", "peer_break"}, {"uart", "B"}, {"duration_ms", 3}, {"at_ns", at}});

    // Before the break the wait goes on; the run that reaches it ends the wait.
    json early = ok({{"op", "run"}, {"until_ns", at - 1000}});
    // The run stops 1000 ns short of the break. It names no ticket and ends because its time is
    // used up, which is the normal end for such a run and not an error.
    EXPECT_EQ(early["end"], "limit");
    EXPECT_EQ(ok({{"op", "result"}, {"ticket", wait}})["state"], "running");
    json waited = finish(wait);
    EXPECT_EQ(waited["return"], 1);
    EXPECT_EQ(waited["output"], "40000000");
    // A receiver sees a break where the stop bit of a character starting with it should be.
    EXPECT_GE(waited["end_ns"].get<std::uint64_t>(), at + kStopSample9600);

    // A peer at another format than the port's: the port sees garbage, not 'A'.
    ok({{"op", "peer_format"},
        {"uart", "B"},
        {"format", {{"baud", 4800}, {"data_bits", 7}, {"parity", "even"}}}});
    ok({{"op", "peer_send"}, {"uart", "B"}, {"data", hexOf("A")}});
    // A character of ten or eleven bits takes about 2.1 to 2.3 ms at 4800 baud, so it has passed
    // completely when the status is asked for.
    ok({{"op", "run"}, {"for_ms", 20}});
    json status = finish(ticket({{"op", "ioctl"},
                                 {"thread", "app"},
                                 {"handle", h},
                                 {"code", "0x1B0030"},
                                 {"output_size", 16}}));
    EXPECT_NE(status["output"].get<std::string>().substr(0, 8), "00000000") << status.dump();
    // A null format puts the peer back to the port's own format, and the reply names the one now
    // in force. Null is not the same as leaving the field out, which is refused as missing.
    EXPECT_EQ(ok({{"op", "peer_format"}, {"uart", "B"}, {"format", nullptr}})["format"],
              "9600 8N1");
}

TEST_F(Serve, AProcessExitEndsItsCallInProgressSkipsTheRestAndClosesItsHandles) {
    start();
    // The two threads belong to different processes because an exit acts on a process by name; the
    // second one must live on to try the dead process's handle and to open the port again.
    ok({{"op", "spawn"}, {"thread", "app"}, {"process", "reader.exe"}});
    ok({{"op", "spawn"}, {"thread", "other"}, {"process", "other.exe"}});
    std::uint32_t h = openPort("app", "COM3:");
    // No read time limit at all: the read waits until something ends it.
    json t = finish(ticket({{"op", "ioctl"},
                            {"thread", "app"},
                            {"handle", h},
                            {"code", "0x1B003C"},
                            {"input", std::string(40, '0')}}));
    // The input of forty hex digits is twenty bytes, the five 32-bit fields of COMMTIMEOUTS, all
    // zero. If this call failed, the read below might end by itself and the exit would prove
    // nothing.
    ASSERT_EQ(t["return"], 1);
    std::uint64_t blocked =
        ticket({{"op", "read"}, {"thread", "app"}, {"handle", h}, {"length", 10}});
    // Queued behind a read that does not return, so it has not started when the process exits.
    // That makes it the call that must come out as "skipped" rather than as failed.
    std::uint64_t behind =
        ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", "41"}});
    json run = ok({{"op", "run"}, {"for_s", 5}});
    // Five virtual seconds pass with the peer silent; the run uses them up and the read is still
    // "running".
    EXPECT_EQ(run["end"], "limit");
    EXPECT_EQ(ok({{"op", "result"}, {"ticket", blocked}})["state"], "running");

    json exit = finish(ticket({{"op", "exit"}, {"process", "reader.exe"}}));
    EXPECT_EQ(exit["state"], "done");
    // The exit being done is not taken to mean that the blocked thread has already returned from
    // its read; ten more milliseconds let it do so.
    ok({{"op", "run"}, {"for_ms", 10}});
    json read = ok({{"op", "result"}, {"ticket", blocked}});
    EXPECT_EQ(read["state"], "done");
    // The interrupted read ends as a normal call that got 0 bytes, whereas the write behind it
    // never began.
    EXPECT_EQ(read["return"], 0);
    EXPECT_EQ(ok({{"op", "result"}, {"ticket", behind}})["state"], "skipped");

    // The process is gone: its handle and its threads take no more calls.
    json refused =
        sendLine(json{{"op", "read"}, {"thread", "other"}, {"handle", h}, {"length", 1}}.dump());
    // The request comes from the surviving thread, so the refusal is about the handle and not
    // about the thread. If the request were accepted there would be no "error" field, value()
    // would give an empty text, and the search for the message would fail.
    EXPECT_NE(refused.value("error", "").find("is closed"), std::string::npos) << refused;
    refused = sendLine(json{{"op", "open"}, {"thread", "app"}, {"device", "COM3:"}}.dump());
    EXPECT_NE(refused.value("error", "").find("has exited"), std::string::npos) << refused;
    // The port is free for another process.
    openPort("other", "COM3:");
    EXPECT_TRUE(ok({{"op", "misuses"}})["misuses"].empty());
}

TEST_F(Serve, InjectedFaultsReachTheDriver) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    // The open's handle record is the next allocation: the open fails without an error code.
    ok({{"op", "fail_alloc"}, {"nth", 1}});
    // Nothing that allocates may be put between the fault request and this open: the count of 1
    // means the next allocation, whoever makes it.
    json failed = finish(ticket({{"op", "open"}, {"thread", "app"}, {"device", "COM3:"}}));
    EXPECT_EQ(failed["return"], 0);
    // The same open now succeeds, which shows that the fault struck once and that the failed open
    // did not leave the port occupied.
    std::uint32_t h = openPort("app", "COM3:");

    // A write whose buffer the driver cannot reach is refused and sends nothing.
    json hidden = finish(ticket({{"op", "write"},
                                 {"thread", "app"},
                                 {"handle", h},
                                 {"data", hexOf("secret")},
                                 {"inaccessible", true}}));
    EXPECT_EQ(hidden["return"], 0xFFFFFFFFu);
    // Makes the buffers reachable again for the calls that follow. The request works in this
    // direction only: "accessible": false is refused, and a buffer is hidden through the
    // "inaccessible" field of the call itself.
    ok({{"op", "caller_buffers"}, {"accessible", true}});
    json visible = finish(
        ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("plain")}}));
    EXPECT_EQ(visible["return"], 5);
    ok({{"op", "run"}, {"for_ms", 20}});
    // The peer has heard the second write and nothing before it, so no byte of the refused one
    // reached the line. The five characters need about 5.2 ms of the 20 ms run.
    EXPECT_EQ(ok({{"op", "peer_received"}, {"uart", "B"}})["data"], hexOf("plain"));
}

TEST_F(Serve, AnLptWriteIsPrintedAndStopsWhenThePaperRunsOut) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "LPT1:");
    json w = finish(
        ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("Hi\r\n")}}));
    EXPECT_EQ(w["return"], 4);
    json printed = ok({{"op", "printer_printed"}, {"times", true}});
    EXPECT_EQ(printed["data"], hexOf("Hi\r\n"));
    ASSERT_EQ(printed["times_ns"].size(), 4u);
    // The last byte was printed no later than the write returned, so no extra run is needed before
    // looking at the paper, unlike on the serial ports. The size check above guards the index 3.
    EXPECT_LE(printed["times_ns"][3].get<std::uint64_t>(), w["end_ns"].get<std::uint64_t>());

    ok({{"op", "printer_set"}, {"paper_out", true}});
    // The write's result is not looked at, just that it ends: a printer without paper must not
    // hold the caller for ever. It gets 60 virtual seconds instead of the usual 10.
    finish(ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("more")}}),
           "limit_s", 60);
    // Skips the four bytes of the first write, so an empty "data" means that nothing of the second
    // one was printed.
    printed = ok({{"op", "printer_printed"}, {"since", 4}});
    EXPECT_EQ(printed["data"], "");
    EXPECT_EQ(printed["paper_out"], true);
}

TEST_F(Serve, WithoutBootTheBootRequestBringsTheBoardUpOnce) {
    start({"--no-boot"});
    // Without a boot no virtual time has passed yet.
    EXPECT_EQ(ok({{"op", "time"}})["time_ns"], 0);
    json boot = ok({{"op", "boot"}, {"limit_s", 60}});
    EXPECT_EQ(boot["end"], "finished");
    // The three cards of kServeBoard; each must have been given a handle. A second boot is refused
    // with the same message that a session booted at its start gives.
    ASSERT_EQ(boot["cards"].size(), 3u);
    for (const json& card : boot["cards"]) EXPECT_NE(card["handle"], 0) << card;
    json again = sendLine(R"({"op":"boot"})");
    EXPECT_NE(again.value("error", "").find("booted already"), std::string::npos);
}

// A trace of the UART's lines started and stopped by requests: sigrok's decoder reads from its
// wires the bytes that went out and came back, and the trace's own decoded-byte tracks say the
// same. Time starts at 0 with the trace; the header names the virtual start.
TEST_F(Serve, ATraceOfAUartIsDecodedBySigrokAndItsByteTracksAgree) {
    // Skips before start(), so no process exists and TearDown() has nothing to end.
    if (!zan::test::haveSigrok()) GTEST_SKIP() << "sigrok-cli is not installed";
    const std::string dir = work_ / "traces";
    std::filesystem::create_directories(dir);
    start({"--trace-dir", dir});
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM2:");
    // Puts the start of the trace at least 5 ms into virtual time, so that the start named in the
    // header is distinguishable from the trace's own time 0.
    ok({{"op", "run"}, {"for_ms", 5}});
    json started = ok({{"op", "trace_start"}, {"uart", "A"}});
    // The length is given because the zero byte would otherwise end the string after "Zan". Zero,
    // 0xff and 0x7f are there to check that bytes which are not printable come through the decoder
    // and the tracks as well.
    const std::string text = std::string("Zan\x00\xff\x7f trace\r\n", 13);
    std::uint64_t w =
        ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf(text)}});
    json read =
        finish(ticket({{"op", "read"}, {"thread", "app"}, {"handle", h}, {"length", text.size()}}));
    EXPECT_EQ(read["output"], hexOf(text));
    EXPECT_EQ(ok({{"op", "result"}, {"ticket", w}})["return"], text.size());
    // The last stop bit is not over when the read returns; stopping the trace at once would cut
    // the final character short.
    ok({{"op", "run"}, {"for_ms", 2}});
    json stopped = ok({{"op", "trace_stop"}, {"uart", "A"}, {"file", "com2-echo"}});
    EXPECT_EQ(stopped["tx_characters"], text.size());
    EXPECT_EQ(stopped["rx_characters"], text.size());
    // The request gives a bare name; the folder comes from --trace-dir and the ending is added by
    // the server.
    EXPECT_EQ(stopped["vcd"], dir + "/com2-echo.vcd");

    std::ifstream in(dir + "/com2-echo.vcd");
    std::string vcd((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(vcd.find("virtual time at the start of the trace: " +
                       std::to_string(started["start_ns"].get<std::uint64_t>()) + " ns"),
              std::string::npos);
    EXPECT_NE(vcd.find("#0\n$dumpvars\n"), std::string::npos) << vcd.substr(0, 600);
    // The value-change line for the byte 0x5A on the track with the identifier %, which is the TX
    // byte track; RX has &, as used in the loop below.
    EXPECT_NE(vcd.find("s0x5A=Z %\n"), std::string::npos);
    std::vector<int> expected(text.begin(), text.end());
    // Where char is signed, 0xff becomes -1 on its way to int; the mask makes it 255, the value
    // that the decoders give.
    for (int& b : expected) b &= 0xFF;
    for (const char* line : {"TX", "RX"}) {
        // The decoder's rx input is given the TX wire in the first round and the RX wire in the
        // second, because to a receiver either is just a line carrying characters. With a loopback
        // plug both must give the same bytes.
        std::string output = zan::test::runCommand(
            "sigrok-cli -I vcd:downsample=1000 -i '" + dir + "/com2-echo.vcd' -P uart:rx=" + line +
            ":baudrate=9600:format=hex -A uart=rx-data 2>/dev/null");
        std::vector<int> decoded;
        std::istringstream lines(output);
        for (std::string l; std::getline(lines, l);) {
            auto colon = l.find(": ");
            // Keeps lines such as "uart-1: 5A" and passes over the rest. The colon + 2 steps over
            // ": " to the hex digits, which gives 90 for this one.
            if (l.rfind("uart-1", 0) == 0 && colon != std::string::npos) {
                decoded.push_back(std::stoi(l.substr(colon + 2), nullptr, 16));
            }
        }
        EXPECT_EQ(decoded, expected) << line << ", sigrok said:\n" << output;
        EXPECT_EQ(zan::test::traceTrackBytes(vcd, std::string(line) == "TX" ? '%' : '&'), expected)
            << line;
    }
    std::ifstream save(dir + "/com2-echo.gtkw");
    std::string gtkw((std::istreambuf_iterator<char>(save)), {});
    EXPECT_NE(gtkw.find("[dumpfile] \"" + dir + "/com2-echo.vcd\""), std::string::npos) << gtkw;
    // The line breaks on both sides demand a line of exactly this name; without them A.TX_bytes
    // alone would satisfy the search.
    EXPECT_NE(gtkw.find("\nA.TX\n"), std::string::npos) << gtkw;
    EXPECT_NE(gtkw.find("\nA.TX_bytes\n"), std::string::npos) << gtkw;
}

TEST_F(Serve, TracesAreRefusedWhereTheyCannotBeTakenOrWritten) {
    start();
    struct Case {
        json request;
        const char* says;
    };
    // The first row names no port, the next three a UART or card that cannot be traced or is not
    // being traced. The last two ask to stop a trace that is not running either, yet expect the
    // message about the name: the name is checked first. The number after "parallel" is the card's
    // index on the board, so 0 is a serial card.
    const Case cases[] = {
        {{{"op", "trace_start"}}, "name one of uart and parallel"},
        {{{"op", "trace_start"}, {"uart", "Z"}}, "no UART 'Z'"},
        {{{"op", "trace_start"}, {"parallel", 0}}, "card 0 has no parallel port"},
        {{{"op", "trace_stop"}, {"uart", "A"}, {"file", "x"}}, "no trace of uart A is running"},
        {{{"op", "trace_stop"}, {"uart", "A"}, {"file", "../x"}}, "must be a plain name"},
        {{{"op", "trace_stop"}, {"uart", "A"}, {"file", ".hidden"}}, "must be a plain name"},
    };
    for (const Case& c : cases) {
        json r = sendLine(c.request.dump());
        EXPECT_NE(r.value("error", "").find(c.says), std::string::npos)
            << c.request.dump() << " -> " << r.dump();
    }
    // Card 2 is the parallel card, and tracing starts although no --trace-dir was given. The trace
    // is left running on purpose or not at no cost to the check in TearDown(): the server must
    // still end with status 0.
    ok({{"op", "trace_start"}, {"parallel", 2}});
    json again = sendLine(json{{"op", "trace_start"}, {"parallel", 2}}.dump());
    EXPECT_NE(again.value("error", "").find("is running already"), std::string::npos);
}

// The device manager's own entry points: a seek, the power notifications of a suspend and a
// resume, and the deactivation that unloads a port.
TEST_F(Serve, SeekPowerDownAndUpAndDeactivateReachTheDriver) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM2:");
    json seek = finish(ticket({{"op", "seek"},
                               {"thread", "app"},
                               {"handle", h},
                               {"amount", "0xFFFFFFFF"},
                               {"method", 1}}));
    EXPECT_EQ(seek["call"], "seek");
    // The call itself is carried out; the refusal is in its return value, not in an error line.
    EXPECT_EQ(seek["return"], 0xFFFFFFFFu) << "a serial port has no position";

    // These requests name no application thread, but they hand out tickets and are run to their
    // end like the others. The handle stays open across both, so the write and read after the loop
    // use a port that has been through a suspend and a resume.
    for (const char* state : {"down", "up"}) {
        json power = finish(ticket({{"op", "power"}, {"state", state}}));
        EXPECT_EQ(power["call"], std::string("power ") + state);
        EXPECT_EQ(power["state"], "done");
    }
    // After the resume the UART is programmed as before: the loopback still echoes.
    ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", hexOf("up")}});
    json echo = finish(ticket({{"op", "read"}, {"thread", "app"}, {"handle", h}, {"length", 2}}));
    EXPECT_EQ(echo["output"], hexOf("up"));

    json gone = finish(ticket({{"op", "deactivate"}, {"device", "com2:"}}));
    // The device was asked for in lower case and is reported under its registered name, so names
    // are matched without regard to case.
    EXPECT_EQ(gone["thread"], "deactivate COM2:");
    EXPECT_EQ(gone["return"], 1);
    // Held by name: a loop over a member of the temporary reply would outlive it.
    const json devices = ok({{"op", "devices"}})["devices"];
    for (const json& d : devices) EXPECT_NE(d["name"], "COM2:");
    // The handle outlives the device; its calls fail without reaching the driver.
    json after =
        finish(ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", "00"}}));
    // Error 6 is ERROR_INVALID_HANDLE. The request is accepted and the call runs, because the
    // application has not closed this handle; a handle it had closed would be refused with an
    // error line before any call was made.
    EXPECT_EQ(after["last_error"], 6);
    json bad = sendLine(json{{"op", "deactivate"}, {"device", "COM2:"}}.dump());
    EXPECT_NE(bad.value("error", "").find("no active device 'COM2:'"), std::string::npos)
        << bad.dump();
    bad = sendLine(json{{"op", "power"}, {"state", "sideways"}}.dump());
    EXPECT_NE(bad.value("error", "").find("must be \"down\" or \"up\""), std::string::npos);
}

TEST_F(Serve, EveryKindOfBadInputGetsAnErrorLineAndChangesNothing) {
    start();
    ok({{"op", "spawn"}, {"thread", "app"}});
    std::uint32_t h = openPort("app", "COM2:");
    // Opened and closed again just to have a number that was once a valid handle. The cases below
    // expect "is closed" for it, but "not a handle" for 999, which was never given out.
    std::uint32_t gone = openPort("app", "COM4:");
    std::uint64_t lastTicket = ticket({{"op", "close"}, {"thread", "app"}, {"handle", gone}});
    finish(lastTicket);
    // Taken after the last accepted call has finished, so any difference found at the end comes
    // from the refused lines. The ticket number of that call serves the same purpose.
    const std::uint64_t timeBefore = now();
    const json hashBefore = ok({{"op", "trace_hash"}})["hash"];

    // The handles as text, to be spliced into raw request lines. The lines are not built as JSON
    // values because many of them could not be expressed as such.
    const std::string H = std::to_string(h);
    const std::string G = std::to_string(gone);
    struct Case {
        std::string line;
        std::string error;  // a part of the message
    };
    // Limits are tried one step past their end: a read length of 16777217 against a maximum of
    // 16777216, a code of 4294967296 against 32 bits, a priority of 256 against 255. The overlong
    // line has 2 x 16777216 + 8192 digits, more than the largest permitted data needs at two
    // digits a byte. The times 0 and 1 count as past because the boot has already moved the clock.
    const std::vector<Case> cases = {
        {"not json", "malformed JSON"},
        {"", "malformed JSON"},
        {R"({"op":"time"} trailing)", "malformed JSON"},
        {"[1, 2]", "must be a JSON object"},
        {"{}", "needs the field 'op'"},
        {R"({"op": 5})", "op: must be a text"},
        {R"({"op":"fly"})", "unknown request 'fly'"},
        {R"({"op":"run"})", "exactly one of"},
        {R"({"op":"run","idle":true})", "needs a virtual-time limit"},
        {R"({"op":"run","ticket":1})", "needs a virtual-time limit"},
        {R"({"op":"run","idle":false,"limit_ms":5})", "idle: must be true"},
        {R"({"op":"run","for_ms":5,"for_us":5})", "give only one of"},
        {R"({"op":"run","until_ns":0})", "before the current time"},
        {R"({"op":"run","for_ms":-1})", "whole number"},
        {R"({"op":"run","for_ms":"5"})", "whole number"},
        {R"({"op":"run","for_ms":2.5})", "whole number"},
        {R"({"op":"run","for_s":99999999})", "whole number from 0 to 864000"},
        {R"({"op":"run","for_ms":5,"limt_ms":5})", "unknown field 'limt_ms'"},
        {R"({"op":"run","ticket":999,"limit_ms":5})", "no call with ticket 999"},
        {R"({"op":"write","thread":"app","handle":)" + H + R"(,"data":"abc"})", "odd length"},
        {R"({"op":"write","thread":"app","handle":)" + H + R"(,"data":"4g"})", "not a hex byte"},
        {R"({"op":"write","thread":"app","handle":)" + H + R"(,"data":65})", "must be a hex"},
        {R"({"op":"write","thread":"app","handle":)" + H + R"(})", "needs the field 'data'"},
        {R"({"op":"write","thread":"app","handle":)" + H + R"(,"data":"41","x":1})",
         "unknown field 'x'"},
        {R"({"op":"read","thread":"app","handle":)" + H + R"(,"length":16777217})",
         "length: must be a whole number from 0 to 16777216"},
        {R"({"op":"read","thread":"app","handle":)" + H + R"(})", "needs the field 'length'"},
        {R"({"op":"ioctl","thread":"app","handle":)" + H +
             R"(,"code":"0x1B0050","output_size":16777217})",
         "output_size"},
        {R"({"op":"ioctl","thread":"app","handle":)" + H + R"(,"code":"1B0050"})", "code:"},
        {R"({"op":"ioctl","thread":"app","handle":)" + H + R"(,"code":4294967296})", "code:"},
        {R"({"op":"ioctl","thread":"app","handle":)" + H +
             R"(,"code":"0x1B0050","inaccessible":"output"})",
         "no output buffer"},
        {R"({"op":"read","thread":"app","handle":999,"length":1})", "not a handle"},
        {R"({"op":"read","thread":"app","handle":")" + H + R"(","length":1})",
         "handle: must be a whole number"},
        {R"({"op":"read","thread":"app","handle":)" + G + R"(,"length":1})", "is closed"},
        {R"({"op":"close","thread":"app","handle":)" + G + R"(})", "is closed"},
        {R"({"op":"open","thread":"app","device":"COM9:"})", "no active device 'COM9:'"},
        {R"({"op":"open","thread":"ghost","device":"COM2:"})", "no application thread 'ghost'"},
        {R"({"op":"open","device":"COM2:"})", "needs the field 'thread'"},
        {R"({"op":"result","ticket":999})", "no call with ticket 999"},
        {R"({"op":"result","ticket":-1})", "whole number"},
        {R"({"op":"spawn","thread":"app"})", "exists already"},
        {R"({"op":"spawn","thread":"x","priority":256})", "from 0 to 255"},
        {R"({"op":"spawn","thread":""})", "must not be empty"},
        {R"({"op":"exit","process":"nobody.exe"})", "no application thread runs"},
        {R"({"op":"peer_send","uart":"A","data":"41"})", "loopback peer, not a scripted one"},
        {R"({"op":"peer_send","uart":"Z","data":"41"})", "no UART 'Z'"},
        {R"({"op":"peer_send","uart":"B","data":"41","error":"bad"})",
         "not none, parity or framing"},
        {R"({"op":"peer_send","uart":"B","data":"41","at_ns":1})", "before the current time"},
        {R"({"op":"peer_break","uart":"B","duration_us":0})", "above 0"},
        {R"({"op":"peer_break","uart":"B"})", "needs the field 'duration_ns'"},
        {R"({"op":"peer_lines","uart":"B"})", "at least one"},
        {R"({"op":"peer_lines","uart":"B","cts":1})", "cts: must be true or false"},
        {R"({"op":"peer_format","uart":"B"})", "needs the field 'format'"},
        {R"({"op":"peer_format","uart":"B","format":{"baud":0}})", "must not be 0"},
        {R"({"op":"peer_format","uart":"B","format":{"baud":9600,"stop_bits":3}})", "1, 1.5 or 2"},
        {R"({"op":"peer_format","uart":"B","format":{"baud":9600,"parity":"odds"}})",
         "'odds' is not none"},
        {R"({"op":"peer_received","uart":"B","since":99})", "since"},
        {R"({"op":"printer_set","card":0,"paper_out":true})", "card 0 has no printer"},
        {R"({"op":"printer_set","card":7,"paper_out":true})", "card:"},
        {R"({"op":"printer_set"})", "at least one"},
        {R"({"op":"printer_device_id","text":"a","bytes":"00"})", "exactly one of"},
        {R"({"op":"printer_channel","channel":200,"text":"a"})", "channel"},
        {R"({"op":"registry","key":"No\\Such"})", "no key 'No\\Such'"},
        {R"({"op":"debug","since":99999999})", "since"},
        {R"({"op":"uart","uart":"Q"})", "no UART 'Q'"},
        {R"({"op":"fail_alloc"})", "exactly one of"},
        {R"({"op":"fail_alloc","nth":0})", "counts allocations from 1"},
        {R"({"op":"fail_alloc","nth":1,"from":1})", "exactly one of"},
        {R"({"op":"caller_buffers","accessible":false})", "must be true"},
        {R"({"op":"boot"})", "booted already"},
        {std::string(R"({"op":"write","data":")") + std::string(2 * 16777216 + 8192, '4') + R"("})",
         "line longer than"},
        // Bytes that are not UTF-8, quoted back in the error as U+FFFD.
        {"\xff", "malformed JSON"},
        {"{\"op\":\"time\",\"id\":\"a\xc3\"}", "ill-formed UTF-8"},
        {R"({"op":"time","x":1e400})", "number overflow parsing '1e400'"},
        {R"({"op":"time","id":-1e999})", "number overflow"},
        {R"({"op":"time","id":)" + std::string(70000, '[') + std::string(70000, ']') + "}",
         "nesting deeper than 64 levels"},
        {R"({"op":"time","id":)" + std::string(70000, '['), "nesting deeper than 64 levels"},
    };
    for (const Case& c : cases) {
        json r = sendLine(c.line);
        // Keeps a failure message readable when the line has thousands or millions of characters.
        std::string shown = c.line.substr(0, 120);
        EXPECT_FALSE(r.contains("ok")) << shown << " -> " << r.dump();
        // An ASSERT, because the next check reads the field as a string and would throw if it were
        // absent.
        ASSERT_TRUE(r.contains("error")) << shown;
        EXPECT_NE(r["error"].get<std::string>().find(c.error), std::string::npos)
            << shown << " -> " << r["error"];
    }
    // A request's id comes back with its error.
    json withId = sendLine(R"({"op":"fly","id":"x7"})");
    EXPECT_EQ(withId["id"], "x7");
    // An id as deep as a request may nest comes back whole.
    const std::string deepest = std::string(63, '[') + std::string(63, ']');
    // The request object is one level and the 63 brackets are the others, which makes 64, the
    // deepest that is accepted. One bracket more would fall under the nesting error expected
    // above.
    EXPECT_EQ(ok(json::parse(R"({"op":"time","id":)" + deepest + "}"))["id"], json::parse(deepest));

    // Nothing ran, nothing was queued, nothing was sent.
    EXPECT_EQ(now(), timeBefore);
    // The hash covers what the clock may not show: something that happened without virtual time
    // passing.
    EXPECT_EQ(ok({{"op", "trace_hash"}})["hash"], hashBefore);
    json write =
        finish(ticket({{"op", "write"}, {"thread", "app"}, {"handle", h}, {"data", "41"}}));
    // Refused requests take no ticket numbers, so the next call gets the one directly after the
    // last accepted call.
    EXPECT_EQ(write["ticket"], lastTicket + 1);
    EXPECT_EQ(write["return"], 1);
    EXPECT_EQ(ok({{"op", "peer_received"}, {"uart", "B"}})["data"], "");
    EXPECT_TRUE(ok({{"op", "misuses"}})["misuses"].empty());
}

TEST(ServeCommandLine, TheSameSeedGivesTheSameTraceHash) {
    zan::test::WorkFolder work;
    const std::string board = work.write("board.json", kServeBoard);
    // One complete session in a process of its own, so the two hashes cannot agree merely through
    // shared state. The ticket 1 in the third line is right because the open is the first call of
    // a fresh session; a spawn takes no ticket.
    auto session = [&board] {
        ChildProcess child({kZanSim, "serve", "--board", board, "--seed", "5"});
        const char* lines[] = {
            R"({"op":"spawn","thread":"app"})",
            R"({"op":"open","thread":"app","device":"COM2:"})",
            R"({"op":"run","ticket":1,"limit_s":1})",
            R"({"op":"run","for_ms":300})",
            R"({"op":"trace_hash"})",
        };
        std::string last;
        for (const char* line : lines) {
            child.writeLine(line);
            // The last response, the one with the hash, is what counts. A missing one becomes an
            // empty text, on which the parse below throws and fails the test.
            last = child.readLine(30s).value_or("");
        }
        child.closeStdin();
        child.wait(30s);
        return json::parse(last);
    };
    json a = session();
    json b = session();
    EXPECT_EQ(a["seed"], 5);
    // The hashes are compared with each other and not with a recorded value, so a change in
    // simulated behaviour does not break this test as long as it is repeatable.
    EXPECT_EQ(a["hash"], b["hash"]);
}

// A board whose port accesses and platform calls cost nothing would let the LPT open's busy-wait
// spin without moving the clock, so that no run ever reached its limit: it is refused. At the
// cheapest timing a board may have, the same open ends within a run's limit at once.
TEST(ServeCommandLine, EveryRunEndsAtItsLimitWhateverTheBoardsTiming) {
    zan::test::WorkFolder work;
    auto boardWithTiming = [&work](const std::string& name, const json& timing) {
        // Starts from the same board each time and replaces only its timing, so the two processes
        // differ in nothing else.
        json board = json::parse(kServeBoard);
        board["timing"] = timing;
        return work.write(name + ".json", board.dump());
    };
    ChildProcess refused(
        {kZanSim, "serve", "--board",
         boardWithTiming("free_timing", {{"bus_cycle_ns", 0}, {"call_cost_ns", 0}})});
    refused.closeStdin();
    // Input is closed at once, and a server that had accepted the board would end with status 0 on
    // that; status 1 therefore shows the refusal.
    EXPECT_EQ(refused.wait(30s), std::optional<int>(1));
    EXPECT_NE(refused.errorOutput().find("timing.bus_cycle_ns: must be a whole number from 100"),
              std::string::npos)
        << refused.errorOutput();

    ChildProcess child({kZanSim, "serve", "--board",
                        boardWithTiming("cheapest_timing", {{"bus_cycle_ns", 100},
                                                            {"call_cost_ns", 50},
                                                            {"isr_latency_ns", 0},
                                                            {"thread_switch_ns", 0}})});
    // The open is queued by the second line and begins in the run. That run names no ticket and
    // must end after five virtual seconds with "limit", whatever the open is doing.
    const char* lines[] = {
        R"({"op":"spawn","thread":"app"})",
        R"({"op":"open","thread":"app","device":"LPT1:"})",
        R"({"op":"run","for_s":5})",
    };
    std::string last;
    for (const char* line : lines) {
        child.writeLine(line);
        // The text for a missing answer is not JSON, so the parse below throws instead of letting
        // the test go on.
        last = child.readLine(30s).value_or("(no answer)");
    }
    EXPECT_EQ(json::parse(last).value("end", ""), "limit") << last;
    child.closeStdin();
    EXPECT_EQ(child.wait(30s), std::optional<int>(0));
}

TEST(ServeCommandLine, AnUnknownArgumentIsRefused) {
    ChildProcess child({kZanSim, "serve", "--bogus"});
    // With its input closed the process cannot sit waiting for requests, should the argument be
    // accepted. The complaint is expected in the error output with status 1, not as a response
    // line.
    child.closeStdin();
    EXPECT_EQ(child.wait(30s), std::optional<int>(1));
    EXPECT_NE(child.errorOutput().find("unknown argument '--bogus'"), std::string::npos)
        << child.errorOutput();
}

}  // namespace
