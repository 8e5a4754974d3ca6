// Bring-up of the serial ports through the device manager: a PCI serial card and an ISA bridge
// card with four UARTs on one interrupt, the open rules and the first-open defaults, and data
// both ways through the shared interrupt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/system/serial_system_fixture.h"

namespace zan::test {
namespace {

using sim::LoopbackPlug;

class SerialBringUpTest : public SerialSystemTest {};

TEST_F(SerialBringUpTest, PciSerialPortOpensWithDefaultsAndMovesDataThroughTheInterrupt) {
    boot(pciSerialBoard({{"type", "loopback"}}));
    std::vector<std::uint8_t> sent = counterStream(300);
    std::vector<std::uint8_t> got(400);
    DWORD wrote = 0, read = 0;
    pub::DCB dcb;
    run([&] {
        std::uint32_t h = openPort("COM1:", kReadWrite);
        ASSERT_NE(h, 0u);
        dcb = getDcb(h);
        wrote = dm().write(h, sent.data(), sent.size());
        read = dm().read(h, got.data(), 300);
        EXPECT_TRUE(dm().close(h));
    });
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, pub::kNOPARITY);
    EXPECT_EQ(dcb.StopBits, pub::kONESTOPBIT);
    EXPECT_EQ(dcb.Flags & 0x7FFF, 0x1011u);
    EXPECT_EQ(dcb.XonLim, 512);
    EXPECT_EQ(dcb.XoffLim, 128);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);
    EXPECT_EQ(dcb.EvtChar, 0x0D);
    EXPECT_EQ(wrote, 300u);
    ASSERT_EQ(read, 300u);
    got.resize(300);
    EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace zan::test
