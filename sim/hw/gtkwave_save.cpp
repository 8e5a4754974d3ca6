#include "sim/hw/gtkwave_save.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zan::sim {

namespace {
constexpr double kViewPixels = 1000;  // about the width of the wave pane
// GTKWave's zoom z shows 2^-z time units across one frame of this many pixels.
constexpr double kPixelsPerFrame = 200;
}  // namespace

std::string gtkwaveSaveFile(const std::string& dumpFile, const std::string& scope,
                            const std::vector<SavedSignal>& signals, Nanos from, Nanos span) {
    std::ostringstream out;
    out << "[*] zan-sim trace\n";
    // An absolute path: GTKWave opens the save file from wherever it is started.
    std::error_code error;
    std::filesystem::path dump = std::filesystem::absolute(dumpFile, error);
    out << "[dumpfile] \"" << (error ? dumpFile : dump.lexically_normal().string()) << "\"\n";
    out << "[timestart] " << from << "\n";
    out << "[size] 1200 600\n[pos] -1 -1\n";
    // The span fills the pane.
    double perPixel = std::max(1.0, static_cast<double>(span) / kViewPixels);
    out.setf(std::ios::fixed);
    out.precision(6);
    out << '*' << -std::log2(perPixel * kPixelsPerFrame) << " -1";
    for (int i = 0; i < 26; ++i) out << " -1";
    out << "\n[treeopen] " << scope << ".\n[sst_width] 200\n[signals_width] 180\n";
    out << "[sst_expanded] 1\n[sst_vpaned_height] 150\n";
    for (const SavedSignal& s : signals) {
        out << (s.hex ? "@22\n" : "@28\n") << s.name << "\n";
    }
    out << "[pattern_trace] 1\n[pattern_trace] 0\n";
    return out.str();
}

bool writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    if (!file) return false;
    file << text;
    return static_cast<bool>(file);
}

}  // namespace zan::sim
