/*
 * Records every line change on a cable and writes the recording as a VCD file, with a GTKWave save
 * file to view it. The constructor takes a first sample and registers as an observer; from then on
 * each notification adds a sample. Nothing is decoded while recording: text() and writeSaveFile()
 * each replay the samples through a new decoder. Times are kept as absolute virtual time and
 * become relative to the first sample only on output.
 */
#include "sim/hw/parallel_vcd.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "sim/hw/gtkwave_save.h"
#include "sim/hw/ieee1284_decoder.h"

namespace zan::sim {

namespace {

// Every line is a wire of its own, data lines included, so that decoders which read only
// single-bit signals (sigrok's VCD input) see them all.
struct Signal {
    std::string id;  // one printable character
    std::string name;
};

std::vector<Signal> signals() {
    std::vector<Signal> list;
    const char* host[] = {"nStrobe", "nAutoFd", "nInit", "nSelectIn", "HostDrivesData"};
    const char* peripheral[] = {"Busy", "nAck", "PError", "Select", "nFault"};
    // The 26 wires take the characters from '!' to ':', and the string tracks begin at the next
    // one, ';'. One more wire would collide with the Mode track unless those identifiers move.
    char id = '!';
    for (const char* name : host) list.push_back({std::string(1, id++), name});
    for (int bit = 0; bit < 8; ++bit)
        list.push_back({std::string(1, id++), "D" + std::to_string(bit)});
    for (const char* name : peripheral) list.push_back({std::string(1, id++), name});
    for (int bit = 0; bit < 8; ++bit) {
        list.push_back({std::string(1, id++), "PeripheralD" + std::to_string(bit)});
    }
    return list;
}

// The decoded tracks, after the wires. Identifiers without letters, so that sigrok, which skips
// what it does not know, never takes one for a value.
struct StringTrack {
    char id;
    const char* name;
};
// text() pairs these by index with its own list of decoded tracks, so both must keep the same
// order.
const StringTrack kStringTracks[] = {{';', "Mode"}, {'<', "Host_bytes"}, {'=', "Peripheral_bytes"}};

// The order must match signals(), since text() uses one index for both the value and its
// identifier.
std::vector<bool> valuesOf(const HostLines& h, const PeripheralLines& p) {
    std::vector<bool> values{h.nStrobe, h.nAutoFd, h.nInit, h.nSelectIn, h.dataOut};
    for (int bit = 0; bit < 8; ++bit) values.push_back((h.data >> bit) & 1);
    for (bool line : {p.busy, p.nAck, p.pError, p.select, p.nFault}) values.push_back(line);
    for (int bit = 0; bit < 8; ++bit) values.push_back((p.data >> bit) & 1);
    return values;
}

}  // namespace

ParallelVcdTrace::ParallelVcdTrace(ParallelCable& cable) : cable_(cable) {
    // Guarantees that samples_ is never empty, which every use of front() and back() relies on.
    samples_.push_back({cable.events().now(), cable.hostLines(), cable.peripheralLines()});
    cable.addObserver(*this);
}

ParallelVcdTrace::~ParallelVcdTrace() {
    cable_.removeObserver(*this);
}

void ParallelVcdTrace::linesChanged(Nanos at, const HostLines& host,
                                    const PeripheralLines& peripheral) {
    samples_.push_back({at, host, peripheral});
}

Ieee1284Decoder ParallelVcdTrace::decode() const {
    // The first sample sets the decoder's starting state and is not followed as a change, hence
    // the loop from 1.
    Ieee1284Decoder decoder(samples_.front().at, samples_.front().host,
                            samples_.front().peripheral);
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        decoder.follow(samples_[i].at, samples_[i].host, samples_[i].peripheral);
    }
    return decoder;
}

std::string ParallelVcdTrace::text() const {
    const std::vector<Signal> list = signals();
    std::ostringstream out;
    const Nanos start = samples_.front().at;
    out << "$comment virtual time at the start of the trace: " << start << " ns $end\n";
    out << "$timescale 1ns $end\n$scope module parallel $end\n";
    for (const Signal& s : list) out << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
    for (const StringTrack& t : kStringTracks) {
        out << "$var string 1 " << t.id << ' ' << t.name << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";

    struct Change {
        Nanos at;
        std::string line;
    };
    std::vector<Change> changes;
    std::vector<bool> last;
    for (const Sample& sample : samples_) {
        std::vector<bool> now = valuesOf(sample.host, sample.peripheral);
        for (std::size_t i = 0; i < now.size(); ++i) {
            // last is empty only for the first sample, so every wire gets a starting value there.
            // Later samples add only the wires that differ.
            if (last.empty() || now[i] != last[i]) {
                changes.push_back({sample.at, (now[i] ? "1" : "0") + list[i].id});
            }
        }
        last = now;
    }
    const Ieee1284Decoder decoded = decode();
    const std::vector<Ieee1284Decoder::Span>* tracks[] = {&decoded.modes(), &decoded.hostBytes(),
                                                          &decoded.peripheralBytes()};
    for (int t = 0; t < 3; ++t) {
        const std::string id = std::string(" ") + kStringTracks[t].id;
        bool idle = t != 0;  // the mode track always has a value
        // Byte tracks show "-" between bytes, from the start on. If a byte begins at that same
        // moment, the merging below drops this entry.
        if (idle) changes.push_back({start, "s-" + id});
        for (const Ieee1284Decoder::Span& span : *tracks[t]) {
            changes.push_back({span.start, "s" + span.label + id});
            // A mode lasts until the next one replaces it, so it gets no end mark. A byte still
            // open when the trace ends gets none either.
            if (t != 0 && span.end != Ieee1284Decoder::kOpen) {
                changes.push_back({span.end, "s-" + id});
            }
        }
    }
    // Wires before strings at the same time; a byte that ends where the next begins shows the
    // next (the later change of a track at one time wins).
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    std::vector<Change> kept;
    for (const Change& c : changes) {
        // The identifier follows the last space, so a label may contain spaces itself. A wire's
        // line has none: rfind gives npos, adding 1 wraps to 0 and the whole line is taken.
        const std::string track = c.line.substr(c.line.rfind(' ') + 1);
        if (!kept.empty() && kept.back().at == c.at && c.line[0] == 's' &&
            kept.back().line[0] == 's' &&
            kept.back().line.substr(kept.back().line.rfind(' ') + 1) == track) {
            // With "s- <" and then a new byte's "s... <" both at 500, only the second is kept.
            kept.back() = c;
            continue;
        }
        kept.push_back(c);
    }
    Nanos lastTime = start;
    bool first = true;
    for (const Change& c : kept) {
        if (first || c.at != lastTime) {
            // The changes at the start time form the $dumpvars block, which is closed when the
            // first later time appears. With a start of 5000, a change at 5250 is then printed
            // under #250.
            if (!first && lastTime == start) out << "$end\n";
            out << '#' << c.at - start << '\n';
            if (first) out << "$dumpvars\n";
        }
        out << c.line << '\n';
        lastTime = c.at;
        first = false;
    }
    // If nothing changed after the start, the loop never got to close the block, so it is closed
    // here.
    if (lastTime == start) out << "$end\n";
    return out.str();
}

bool ParallelVcdTrace::write(const std::string& path) const {
    std::ofstream file(path);
    if (!file) return false;
    file << text();
    return static_cast<bool>(file);
}

bool ParallelVcdTrace::writeSaveFile(const std::string& path, const std::string& vcdPath) const {
    const Nanos start = samples_.front().at;
    std::vector<SavedSignal> shown{{"parallel.Mode"}};
    for (const char* name : {"nStrobe", "Busy", "nAck", "nAutoFd", "nInit", "nSelectIn", "Select",
                             "PError", "nFault", "HostDrivesData"}) {
        shown.push_back({std::string("parallel.") + name});
    }
    // The data lines grouped as 8-bit buses, most significant line first, each beside its bytes.
    auto bus = [](const std::string& name, const std::string& lines) {
        std::string members;
        // For "Data" and "D" this gives "#{parallel.Data[7:0]} parallel.D7" and so on down to
        // parallel.D0.
        for (int bit = 7; bit >= 0; --bit) members += " parallel." + lines + std::to_string(bit);
        return SavedSignal{"#{parallel." + name + "[7:0]}" + members, true};
    };
    shown.push_back(bus("Data", "D"));
    shown.push_back({"parallel.Host_bytes"});
    shown.push_back({"parallel.Peripheral_bytes"});
    shown.push_back(bus("PeripheralData", "PeripheralD"));

    // About two dozen bytes, so that their labels can be read: the first printed ones, else the
    // first sent back; without either, every change.
    const Ieee1284Decoder decoded = decode();
    std::vector<Ieee1284Decoder::Span> bytes;
    for (const auto& span : decoded.hostBytes()) {
        if (span.label.rfind("request=", 0) != 0) bytes.push_back(span);
    }
    if (bytes.empty()) bytes = decoded.peripheralBytes();
    // Sample 0 is the constructor's snapshot, so the first real change is sample 1, if there is
    // one.
    Nanos first = samples_.size() > 1 ? samples_[1].at : start;
    Nanos lastAt = samples_.back().at;
    constexpr std::size_t kBytesShown = 24;
    if (!bytes.empty()) {
        first = bytes.front().start;
        // With 10 bytes this is the tenth, with 100 the twenty-fourth. The list is not empty here,
        // so the index cannot drop below 0.
        const auto& last = bytes[std::min(kBytesShown, bytes.size()) - 1];
        // A last byte without an end is shown up to the last sample, but never to a point before
        // its own start.
        lastAt = last.end == Ieee1284Decoder::kOpen ? std::max(last.start, lastAt) : last.end;
    }
    // A trace with no extent, such as a single sample, still gets a window of 1000 ns.
    Nanos span = lastAt > first ? lastAt - first : 1000;
    Nanos from = first - start;
    // Adds a twentieth of the span on either side: a span of 2000 beginning at 500 gives a start
    // of 400 and a width of 2200. Too close to the beginning, the start stays at 0 rather than
    // going below it.
    return writeTextFile(
        path, gtkwaveSaveFile(vcdPath, "parallel", shown, from > span / 20 ? from - span / 20 : 0,
                              span + span / 10));
}

}  // namespace zan::sim
