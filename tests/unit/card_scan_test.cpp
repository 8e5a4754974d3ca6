// The scan of "Drivers\Active\" for the COM numbers in use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/child_ports.h"
#include "sim/registry.h"
#include "tests/support/device_fixture.h"

namespace {

class ActiveScanTest : public zan::test::DeviceTest {
  protected:
    zan::sim::Registry& registry() { return device().registry(); }

    int next_ = 1;
    void active(const std::string& name) {
        std::string key = "Drivers\\Active\\" + std::to_string(next_++);
        registry().setText(key, "Name", name);
    }

    // The marked COM numbers after a scan that starts with every mark set.
    std::vector<int> scan() {
        BYTE marks[COM_NUMBER_COUNT];
        for (auto& m : marks) m = 1;
        runThread([&] { ScanActiveDevices(marks); });
        EXPECT_EQ(registry().openHandles(), 0u) << "a key was left open";
        std::vector<int> used;
        for (int n = 0; n < COM_NUMBER_COUNT; ++n) {
            if (marks[n]) used.push_back(n);
        }
        return used;
    }
};

TEST_F(ActiveScanTest, MarksTheNumbersOfActiveComDevices) {
    active("COM1:");
    active("com7:");
    active("COM0:");
    active("LPT1:");
    active("COM10:");
    active("ZAN1:");
    EXPECT_EQ(scan(), (std::vector<int>{0, 1, 7}));
}

TEST_F(ActiveScanTest, NoActiveKeyMarksNothing) {
    EXPECT_TRUE(scan().empty());
}

TEST_F(ActiveScanTest, SubkeysWithoutAUsableNameMarkNothing) {
    registry().createKey("Drivers\\Active\\01");                     // no "Name"
    registry().setDword("Drivers\\Active\\02", "Name", 0x3A4D4F43);  // "COM:" bytes, a number
    registry().setText("Drivers\\Active\\03", "Name", "COM5:" + std::string(1000, 'x'));
    registry().setText("Drivers\\Active\\04", "Name", "");
    active("COM4:");
    EXPECT_EQ(scan(), (std::vector<int>{4}));
}

TEST_F(ActiveScanTest, NameFillingTheWholeBufferIsStillRead) {
    // 62 characters and the terminator fill the name buffer; 63 do not fit.
    registry().setText("Drivers\\Active\\01", "Name", "COM2:" + std::string(57, 'x'));
    registry().setText("Drivers\\Active\\02", "Name", "COM3:" + std::string(58, 'x'));
    EXPECT_EQ(scan(), (std::vector<int>{2}));
}

TEST_F(ActiveScanTest, SubkeyNamesTooLongForTheBufferAreSkipped) {
    // 49 characters fit the 50-character buffer with the terminator; 50 do not.
    std::string fits(49, 'a');
    std::string tooLong(50, 'b');
    std::string huge(5000, 'c');
    registry().setText("Drivers\\Active\\" + tooLong, "Name", "COM3:");
    registry().setText("Drivers\\Active\\" + huge, "Name", "COM8:");
    registry().setText("Drivers\\Active\\" + fits, "Name", "COM6:");
    active("COM2:");  // after the skipped ones, still found
    EXPECT_EQ(scan(), (std::vector<int>{2, 6}));
}

TEST_F(ActiveScanTest, EnumerationFailingMidwayEndsTheScan) {
    active("COM1:");
    active("COM2:");
    active("COM3:");
    BYTE marks[COM_NUMBER_COUNT] = {};
    zan::sim::ThreadId id = kernel().spawn("scan", [&] { ScanActiveDevices(marks); });
    // Stop as soon as the scan holds a subkey open next to "Drivers\Active\" itself, then take
    // the whole list away: every later enumeration fails with a result other than 259.
    auto r =
        kernel().runUntil([&] { return registry().openHandles() >= 2; }, 10 * zan::sim::kSecond);
    ASSERT_EQ(r.end, zan::sim::RunEnd::Finished) << r.report;
    ASSERT_FALSE(kernel().finished(id));
    ASSERT_TRUE(registry().deleteKey("Drivers\\Active"));
    r = kernel().runUntilFinished(id, 10 * zan::sim::kSecond);
    ASSERT_EQ(r.end, zan::sim::RunEnd::Finished) << "the scan did not end";
    EXPECT_EQ(marks[2], 0);
    EXPECT_EQ(marks[3], 0);
    EXPECT_EQ(registry().openHandles(), 0u) << "a key was left open";
}

}  // namespace
