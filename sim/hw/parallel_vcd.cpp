#include "sim/hw/parallel_vcd.h"

#include <fstream>
#include <sstream>

namespace zan::sim {

namespace {

struct Signal {
    const char* id;
    const char* name;
    int width;
};

// Identifier codes are single printable characters, as VCD allows.
const Signal kSignals[] = {
    {"a", "nStrobe", 1},   {"b", "nAutoFd", 1},        {"c", "nInit", 1},
    {"d", "nSelectIn", 1}, {"e", "HostDrivesData", 1}, {"f", "HostData", 8},
    {"g", "Busy", 1},      {"h", "nAck", 1},           {"i", "PError", 1},
    {"j", "Select", 1},    {"k", "nFault", 1},         {"l", "PeripheralData", 8},
};

std::vector<unsigned> valuesOf(const HostLines& h, const PeripheralLines& p) {
    return {h.nStrobe, h.nAutoFd, h.nInit,  h.nSelectIn, h.dataOut, h.data,
            p.busy,    p.nAck,    p.pError, p.select,    p.nFault,  p.data};
}

void emit(std::ostringstream& out, const Signal& s, unsigned value) {
    if (s.width == 1) {
        out << (value ? '1' : '0') << s.id << '\n';
        return;
    }
    out << 'b';
    for (int bit = s.width - 1; bit >= 0; --bit) out << ((value >> bit) & 1 ? '1' : '0');
    out << ' ' << s.id << '\n';
}

}  // namespace

ParallelVcdTrace::ParallelVcdTrace(ParallelCable& cable) {
    samples_.push_back({cable.events().now(), cable.hostLines(), cable.peripheralLines()});
    cable.addObserver(*this);
}

void ParallelVcdTrace::linesChanged(Nanos at, const HostLines& host,
                                    const PeripheralLines& peripheral) {
    samples_.push_back({at, host, peripheral});
}

std::string ParallelVcdTrace::text() const {
    std::ostringstream out;
    out << "$timescale 1ns $end\n$scope module parallel $end\n";
    for (const Signal& s : kSignals) {
        out << "$var wire " << s.width << ' ' << s.id << ' ' << s.name << " $end\n";
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    std::vector<unsigned> last;
    Nanos lastTime = 0;
    bool first = true;
    for (const Sample& sample : samples_) {
        std::vector<unsigned> now = valuesOf(sample.host, sample.peripheral);
        if (!first && now == last) continue;
        if (first || sample.at != lastTime) out << '#' << sample.at << '\n';
        if (first) out << "$dumpvars\n";
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (first || now[i] != last[i]) emit(out, kSignals[i], now[i]);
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

}  // namespace zan::sim
