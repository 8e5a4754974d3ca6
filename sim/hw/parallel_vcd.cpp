#include "sim/hw/parallel_vcd.h"

#include <fstream>
#include <sstream>

#include "sim/hw/gtkwave_save.h"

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

std::vector<bool> valuesOf(const HostLines& h, const PeripheralLines& p) {
    std::vector<bool> values{h.nStrobe, h.nAutoFd, h.nInit, h.nSelectIn, h.dataOut};
    for (int bit = 0; bit < 8; ++bit) values.push_back((h.data >> bit) & 1);
    for (bool line : {p.busy, p.nAck, p.pError, p.select, p.nFault}) values.push_back(line);
    for (int bit = 0; bit < 8; ++bit) values.push_back((p.data >> bit) & 1);
    return values;
}

}  // namespace

ParallelVcdTrace::ParallelVcdTrace(ParallelCable& cable) : cable_(cable) {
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

std::string ParallelVcdTrace::text() const {
    const std::vector<Signal> list = signals();
    std::ostringstream out;
    const Nanos start = samples_.front().at;
    out << "$comment virtual time at the start of the trace: " << start << " ns $end\n";
    out << "$timescale 1ns $end\n$scope module parallel $end\n";
    for (const Signal& s : list) out << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";
    std::vector<bool> last;
    Nanos lastTime = 0;
    bool first = true;

    for (const Sample& sample : samples_) {
        std::vector<bool> now = valuesOf(sample.host, sample.peripheral);
        if (!first && now == last) continue;
        if (first || sample.at != lastTime) out << '#' << sample.at - start << '\n';
        if (first) out << "$dumpvars\n";
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (first || now[i] != last[i]) out << (now[i] ? '1' : '0') << list[i].id << '\n';
        }

        if (first) out << "$end\n";
        last = now;
        lastTime = sample.at;
        first = false;
    }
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
    Nanos first = samples_.size() > 1 ? samples_[1].at : start;
    Nanos lastAt = samples_.back().at;
    std::vector<SavedSignal> shown;
    for (const char* name : {"nStrobe", "Busy", "nAck", "nAutoFd", "nInit", "nSelectIn", "Select",
                             "PError", "nFault", "HostDrivesData"}) {
        shown.push_back({std::string("parallel.") + name});
    }
    // The data lines grouped as 8-bit buses, most significant line first.
    for (const char* bus : {"D", "PeripheralD"}) {
        std::string lines;
        for (int bit = 7; bit >= 0; --bit)
            lines += " parallel." + std::string(bus) + std::to_string(bit);
        shown.push_back({"#{parallel." +
                             std::string(bus == std::string("D") ? "Data" : "PeripheralData") +
                             "[7:0]}" + lines,
                         true});
    }
    Nanos span = lastAt > first ? lastAt - first : 1000;
    Nanos from = first - start;
    return writeTextFile(
        path, gtkwaveSaveFile(vcdPath, "parallel", shown, from > span / 20 ? from - span / 20 : 0,
                              span + span / 10));
}

}  // namespace zan::sim
