// The I/O bus's address decoding: which window answers a port, where windows overlap, after
// unmapping, at the edges of port space, and through MapIoSpace.
#include "sim/io_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zan::sim {
namespace {

// Answers every read with its tag plus the offset, and keeps what was written.
class TaggedDevice final : public IoDevice {
  public:
    explicit TaggedDevice(std::uint8_t tag) : tag_(tag) {}
    std::uint8_t read8(std::uint32_t offset) override {
        // The sum wraps at 256, so devices with high tags still give a predictable byte.
        return static_cast<std::uint8_t>(tag_ + offset);
    }
    void write8(std::uint32_t offset, std::uint8_t value) override {
        writes.push_back({offset, value});
    }
    struct Write {
        std::uint32_t offset;
        std::uint8_t value;
    };
    std::vector<Write> writes;

  private:
    std::uint8_t tag_;
};

// Tests the first and last port of a window and the ports just outside it. Port 0x3FF is offset 7
// of the first window and reads 0x10 + 7 = 0x17, while 0x400 belongs to nobody and reads 0xFF.
TEST(IoBus, EachPortReachesItsWindowAtItsOffsetAndOthersFloat) {
    IoBus bus;
    TaggedDevice a(0x10), b(0x40);
    bus.mapIo(0x3F8, 8, a);
    bus.mapIo(0x2F8, 8, b);
    struct Case {
        std::uint32_t port;
        std::uint8_t value;
    };
    const Case cases[] = {{0x3F8, 0x10}, {0x3FF, 0x17}, {0x2F8, 0x40}, {0x2FD, 0x45},
                          {0x3F7, 0xFF}, {0x400, 0xFF}, {0x2F7, 0xFF}, {0x300, 0xFF}};
    for (const Case& c : cases) EXPECT_EQ(bus.read8(c.port), c.value) << std::hex << c.port;
    bus.write8(0x2FB, 0x83);
    bus.write8(0x500, 0x01);  // nobody answers
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].offset, 3u);
    EXPECT_EQ(b.writes[0].value, 0x83);
    EXPECT_TRUE(a.writes.empty());
}

// Port 0x10A lies in both windows: offset 10 of the wide one gives 0x0A, offset 2 of the narrow
// one gives 0x82. Unmapping the first must uncover the second, not leave a hole.
TEST(IoBus, WhereWindowsOverlapTheFirstMappedAnswers) {
    IoBus bus;
    TaggedDevice wide(0x00), narrow(0x80);
    bus.mapIo(0x100, 0x20, wide);
    bus.mapIo(0x108, 8, narrow);
    EXPECT_EQ(bus.read8(0x10A), 0x0A);
    bus.unmap(wide);
    EXPECT_EQ(bus.read8(0x10A), 0x82);
    EXPECT_EQ(bus.read8(0x100), 0xFF);
    bus.unmap(narrow);
    EXPECT_EQ(bus.read8(0x10A), 0xFF);
}

TEST(IoBus, WindowsAtTheTopOfPortSpaceAndBeyondAnswer) {
    IoBus bus;
    TaggedDevice straddling(0x20), above(0x60);
    bus.mapIo(0xFFFC, 8, straddling);  // half below 0x10000, half above
    bus.mapIo(0x12340000u, 4, above);
    EXPECT_EQ(bus.read8(0xFFFC), 0x20);
    EXPECT_EQ(bus.read8(0xFFFF), 0x23);
    // Offsets run on across 0x10000: this port is 4 past 0xFFFC, so it reads 0x20 + 4.
    EXPECT_EQ(bus.read8(0x10000), 0x24);
    EXPECT_EQ(bus.read8(0x10003), 0x27);
    EXPECT_EQ(bus.read8(0x10004), 0xFF);
    EXPECT_EQ(bus.read8(0x12340002u), 0x62);
}

TEST(IoBus, ManyWindowsAllStayReachable) {
    IoBus bus;
    std::vector<std::unique_ptr<TaggedDevice>> devices;
    for (int i = 0; i < 300; ++i) {
        // Each device has its own allocation, so its address stays put while the vector grows and
        // the bus goes on using it.
        devices.push_back(std::make_unique<TaggedDevice>(static_cast<std::uint8_t>(i)));
        bus.mapIo(0x1000 + 8 * i, 8, *devices.back());
    }
    // The indexes around 255 and 256 would show a window number cut to eight bits. Device 299 has
    // tag 43 after the cast and answers 44 at offset 1.
    for (int i : {0, 1, 254, 255, 256, 299}) {
        EXPECT_EQ(bus.read8(0x1000 + 8 * i + 1), static_cast<std::uint8_t>(i + 1)) << i;
    }
}

TEST(IoBus, MappedMemoryAnswersAtTheAddressMapIoSpaceGave) {
    IoBus bus;
    TaggedDevice regs(0x30);
    bus.mapMemory(0xFEB00000u, 0x100, regs);
    // Starts true so that the false expected below has to come from translate.
    bool isIo = true;
    std::uint32_t translated = 0;
    ASSERT_TRUE(bus.translate(0xFEB00010u, &isIo, &translated));
    EXPECT_FALSE(isIo);
    std::uint32_t address = bus.mapIoSpace(translated, 8);
    ASSERT_NE(address, 0u);
    // The translated address was 0x10 into the window, so two bytes further on is offset 0x12.
    EXPECT_EQ(bus.read8(address + 2), 0x30 + 0x12);
    bus.unmap(regs);
    EXPECT_EQ(bus.read8(address + 2), 0xFF);
}

}  // namespace
}  // namespace zan::sim
