// GTKWave save files (.gtkw) for the traces: they open the trace with its signals shown and the
// view on the first activity.
#pragma once

#include <string>
#include <vector>

#include "sim/clock.h"

namespace zan::sim {

struct SavedSignal {
    std::string name;  // as GTKWave names it: "scope.TX", "parallel.Data[7:0]"
    bool hex = false;  // a bus shown in hexadecimal
};

// The save file's text: the dump file, the signals in order, and a view of `span` from `from`
// (trace times, in ns).
std::string gtkwaveSaveFile(const std::string& dumpFile, const std::string& scope,
                            const std::vector<SavedSignal>& signals, Nanos from, Nanos span);
bool writeTextFile(const std::string& path, const std::string& text);

}  // namespace zan::sim
