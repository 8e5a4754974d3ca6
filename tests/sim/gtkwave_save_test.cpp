// The save file's view, in GTKWave's own terms: checked by opening these files in GTKWave 3.3,
// whose zoom z shows 2^-z time units across a frame of 200 pixels.
#include "sim/hw/gtkwave_save.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace zan::sim {
namespace {

// A start of -1 means no such line was found, since 0 is a valid start time.
struct View {
    long long timestart = -1;
    double zoom = 0;
};

// Picks out two lines by their prefix. The 12 skips the length of "[timestart] ", and stod stops
// after the first number, so anything following the zoom on its line is ignored.
View viewOf(const std::string& save) {
    View view;
    std::istringstream lines(save);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("[timestart] ", 0) == 0) view.timestart = std::stoll(line.substr(12));
        if (line.rfind("*", 0) == 0) view.zoom = std::stod(line.substr(1));
    }
    return view;
}

TEST(GtkwaveSave, TheViewStartsAtTheGivenTimeAndItsSpanFillsAboutAThousandPixels) {
    struct Case {
        Nanos from;
        Nanos span;
    };
    for (Case c : {Case{0, 1'000'000}, Case{9'922'694, 1'736'111}, Case{999'883'400, 2'600'000}}) {
        View view = viewOf(gtkwaveSaveFile("t.vcd", "isa0", {{"isa0.TX"}}, c.from, c.span));
        EXPECT_EQ(view.timestart, c.from);
        // For a span of 1,000,000 the target is 1000 ns a pixel, or 200,000 ns a frame, which
        // needs a zoom of about -17.61.
        double nanosPerPixel = std::pow(2.0, -view.zoom) / 200.0;
        EXPECT_NEAR(nanosPerPixel * 1000, static_cast<double>(c.span), c.span * 1e-4) << c.span;
    }
}

TEST(GtkwaveSave, ShowsEverySignalInOrderAndBusesInHex) {
    std::string save = gtkwaveSaveFile(
        "t.vcd", "parallel", {{"parallel.nStrobe"}, {"#{parallel.Data[7:0]} parallel.D7", true}}, 0,
        1000);
    // The flag line comes directly before its signal: @28 for a plain one, @22 for one marked as a
    // bus.
    size_t strobe = save.find("@28\nparallel.nStrobe\n");
    size_t data = save.find("@22\n#{parallel.Data[7:0]} parallel.D7\n");
    ASSERT_NE(strobe, std::string::npos) << save;
    ASSERT_NE(data, std::string::npos) << save;
    EXPECT_LT(strobe, data);
}

}  // namespace
}  // namespace zan::sim
