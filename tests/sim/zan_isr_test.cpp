// The card's installable interrupt handler (isr/zaniisr44x.c, the source that ships): configuration
// records, the latching rule across four UARTs on one line, claiming, the status requests and
// their refusals, what real hardware does (a card gone, positions never configured, a line
// shared with another device); then with an interrupt thread on the simulated kernel, level
// re-triggering until every UART is served.
#include "sim/isr/zan_isr.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/device.h"
#include "sim/hw/serial_peers.h"
#include "sim/hw/uart16550.h"
#include "sim/hw/uart_board.h"
#include "sim/io_bus.h"
#include "sim/isr/shipped_isr.h"
#include "sim/kernel.h"
#include "tests/support/device_fixture.h"

namespace zan::sim {
namespace {

using namespace uart;

constexpr std::uint32_t kSysIntr = 17;
constexpr std::array<std::uint32_t, 4> kBases = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

std::vector<std::uint8_t> record(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> r;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) r.push_back(std::uint8_t(w >> (8 * i)));
    }
    return r;
}

// Four UARTs on a bare bus, each with a far end to send it bytes.
struct FourPorts {
    EventQueue q;
    IoBus bus;
    std::vector<std::unique_ptr<SerialWire>> far;
    std::vector<std::unique_ptr<Uart16550>> uarts;
    FourPorts() {
        for (int i = 0; i < 4; ++i) {
            far.push_back(std::make_unique<SerialWire>(q, "far" + std::to_string(i)));
            uarts.push_back(std::make_unique<Uart16550>(q, "u" + std::to_string(i)));
            uarts[i]->connectRx(far[i].get());
            bus.mapIo(kBases[i], 8, *uarts[i]);
            uarts[i]->write8(LCR, 0x03);
            uarts[i]->write8(MCR, MCR_OUT2 | MCR_DTR | MCR_RTS);
        }
    }
    void receive(int port, std::uint8_t b) {
        Frame f;
        f.data = b;
        f.format = uarts[port]->lineFormat();
        f.start = std::max(q.now(), far[port]->busyUntil());
        far[port]->send(f);
        q.advanceTo(f.end());
    }
};

std::uint8_t ask(ZanIsr& isr, std::uint32_t code, std::uint8_t position, bool* ok = nullptr) {
    std::uint8_t in = position, out = 0xEE;
    bool done = isr.control(code, &in, 1, &out, 1);
    if (ok) *ok = done;
    return out;
}

ZanIsr configuredIsa(std::array<std::uint32_t, 4> iirs) {
    ZanIsr isr(ZanIsr::Variant::Isa);
    auto r = record({kSysIntr, 0xA000, iirs[0], iirs[1], iirs[2], iirs[3]});
    EXPECT_TRUE(isr.control(ZanIsr::IOCTL_KQISR_ISA_INFO, r.data(), 24, nullptr, 0));
    return isr;
}

TEST(ZanIsr, IsaRunLatchesEveryPortClaimsAndHandsEachLatchOutOnce) {
    FourPorts p;
    // Port 0: THRE raised by enabling it; port 2: a received byte; port 1 idle; slot 3 empty.
    p.uarts[0]->write8(IER, IER_THRE);
    p.uarts[2]->write8(IER, IER_RX_DATA);
    p.receive(2, 'x');
    ZanIsr isr = configuredIsa({kBases[0] + 2, kBases[1] + 2, kBases[2] + 2, ZanIsr::kNoPort});
    ASSERT_TRUE(p.uarts[0]->interruptOutput());

    std::optional<std::uint32_t> claim = isr.service(p.bus);
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(*claim, kSysIntr);
    // Reading port 0's IIR consumed its THRE, as on the chip: its output dropped.
    EXPECT_FALSE(p.uarts[0]->interruptOutput());
    EXPECT_EQ(p.uarts[0]->peekIir(), 0x01);

    const std::uint8_t expected[4] = {0x02, 0x01, 0x04, 0x01};
    for (std::uint8_t pos = 0; pos < 4; ++pos) {
        bool ok = false;
        EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, pos, &ok), expected[pos])
            << "position " << int(pos);
        EXPECT_TRUE(ok);
    }
    // A latch handed out is reset: asking again gives "nothing pending".
    for (std::uint8_t pos = 0; pos < 4; ++pos) {
        EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, pos), 0x01) << int(pos);
    }
    // The next run overwrites every latch: port 2 still holds its byte.
    ASSERT_TRUE(isr.service(p.bus).has_value());
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, 0), 0x01);
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, 2), 0x04);
    // Once port 2 is read there is nothing to claim.
    p.uarts[2]->read8(RBR);
    EXPECT_FALSE(isr.service(p.bus).has_value());
}

TEST(ZanIsr, OneRunReadsEachConfiguredIirExactlyOnceAndNothingElse) {
    FourPorts p;
    ZanIsr isr = configuredIsa({kBases[0] + 2, ZanIsr::kNoPort, kBases[2] + 2, kBases[3] + 2});
    p.bus.setLogging(true);
    isr.service(p.bus);
    std::vector<std::uint32_t> reads;
    for (const BusAccess& a : p.bus.log()) {
        EXPECT_FALSE(a.write);
        reads.push_back(a.address);
    }
    EXPECT_EQ(reads, (std::vector<std::uint32_t>{kBases[0] + 2, kBases[2] + 2, kBases[3] + 2}));
}

TEST(ZanIsr, UnconfiguredHandlerClaimsNothingAndTouchesNoRegister) {
    FourPorts p;
    p.uarts[0]->write8(IER, IER_THRE);
    for (ZanIsr::Variant v : {ZanIsr::Variant::Pci, ZanIsr::Variant::Isa}) {
        ZanIsr isr(v);
        p.bus.setLogging(true);
        p.bus.log().clear();
        EXPECT_FALSE(isr.service(p.bus).has_value());
        EXPECT_TRUE(p.bus.log().empty());
    }
    EXPECT_EQ(p.uarts[0]->peekIir(), 0x02) << "the pending THRE is left alone";
}

TEST(ZanIsr, PciRecordConfiguresOnePortAtPositionZero) {
    FourPorts p;
    p.uarts[1]->write8(FCR, 0x01);
    p.uarts[1]->write8(IER, IER_RX_DATA);
    p.receive(1, 'q');
    ZanIsr isr(ZanIsr::Variant::Pci);
    auto r = record({kSysIntr, 0xA000, kBases[1] + 2});
    ASSERT_TRUE(isr.control(ZanIsr::IOCTL_KQISR_INFO, r.data(), 12, nullptr, 0));
    EXPECT_EQ(isr.sysIntr(), kSysIntr);
    EXPECT_EQ(isr.subVendorId(), 0xA000u);
    EXPECT_EQ(isr.iirAddress(0), kBases[1] + 2);
    ASSERT_EQ(isr.service(p.bus), std::optional<std::uint32_t>(kSysIntr));
    bool ok = false;
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_PORTVALUE, 0, &ok), 0xC4) << "FIFO bits included";
    EXPECT_TRUE(ok);
    // The UART at position 0 only: the others were never configured.
    p.uarts[2]->write8(IER, IER_THRE);
    ASSERT_TRUE(isr.service(p.bus).has_value());
    for (std::uint8_t pos = 1; pos < 4; ++pos) {
        EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_PORTVALUE, pos, &ok), 0x01) << int(pos);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(p.uarts[2]->peekIir(), 0x02) << "a UART it was not given is not read";
}

TEST(ZanIsr, ReconfigurationResetsTheLatches) {
    FourPorts p;
    p.uarts[0]->write8(IER, IER_RX_DATA);
    p.receive(0, 'r');
    ZanIsr isr = configuredIsa({kBases[0] + 2, 2, 2, 2});
    isr.service(p.bus);
    auto r = record({kSysIntr + 1, 0xA000, kBases[1] + 2, 2, 2, 2});
    ASSERT_TRUE(isr.control(ZanIsr::IOCTL_KQISR_ISA_INFO, r.data(), 24, nullptr, 0));
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, 0), 0x01);
    EXPECT_EQ(isr.sysIntr(), kSysIntr + 1);
}

// A status request for a position that was never configured is answered, with nothing pending:
// a refusal would leave the driver's poll reading its previous byte, which may be 0 (modem
// status pending) for a port that has nothing.
struct NeverConfigured {
    const char* name;
    ZanIsr::Variant variant;
    std::uint32_t configuration;  // 0: none
    std::uint32_t status;
    std::uint8_t position;
};

void PrintTo(const NeverConfigured& c, std::ostream* os) {
    *os << c.name;
}

class ZanIsrNeverConfigured : public ::testing::TestWithParam<NeverConfigured> {};

TEST_P(ZanIsrNeverConfigured, PositionAnswersNothingPending) {
    const NeverConfigured& c = GetParam();
    FourPorts p;
    for (auto& u : p.uarts) u->write8(IER, IER_THRE);  // every UART has THRE pending
    ZanIsr isr(c.variant);
    if (c.configuration == ZanIsr::IOCTL_KQISR_INFO) {
        auto r = record({kSysIntr, 0xA000, kBases[0] + 2});
        ASSERT_TRUE(isr.control(c.configuration, r.data(), 12, nullptr, 0));
    } else if (c.configuration == ZanIsr::IOCTL_KQISR_ISA_INFO) {
        auto r = record({kSysIntr, 0xA000, kBases[0] + 2, kBases[1] + 2, ZanIsr::kNoPort, 0});
        ASSERT_TRUE(isr.control(c.configuration, r.data(), 24, nullptr, 0));
    }
    isr.service(p.bus);
    bool ok = false;
    EXPECT_EQ(ask(isr, c.status, c.position, &ok), 0x01);
    EXPECT_TRUE(ok);
}

using V = ZanIsr::Variant;
INSTANTIATE_TEST_SUITE_P(
    Cases, ZanIsrNeverConfigured,
    ::testing::Values(NeverConfigured{"PciBeforeConfiguration", V::Pci, 0, 257, 0},
                      NeverConfigured{"IsaBeforeConfiguration", V::Isa, 0, 259, 3},
                      NeverConfigured{"PciPositionOne", V::Pci, 256, 257, 1},
                      NeverConfigured{"PciPositionThree", V::Pci, 256, 257, 3},
                      NeverConfigured{"IsaBaseNotGiven", V::Isa, 258, 259, 2},
                      NeverConfigured{"IsaAddressZero", V::Isa, 258, 259, 3},
                      NeverConfigured{"PciStatusOfAnIsaConfiguration", V::Isa, 258, 257, 0},
                      NeverConfigured{"IsaStatusOfAPciConfiguration", V::Pci, 256, 259, 0}),
    [](const ::testing::TestParamInfo<NeverConfigured>& info) {
        return std::string(info.param.name);
    });

TEST(ZanIsr, IdentificationReadingFloatingBusIsNothingPendingAndClaimsNothing) {
    FourPorts p;
    p.uarts[1]->write8(IER, IER_THRE);
    ZanIsr isr = configuredIsa({kBases[0] + 2, kBases[1] + 2, 2, 2});
    p.uarts[1]->read8(IIR);  // THRE consumed: nothing pending on the card
    // The card is pulled (or powered down): its registers read 0xFF, whose bit 0 alone would
    // pass for "nothing pending" but whose low bits are no identification at all.
    p.bus.unmap(*p.uarts[0]);
    p.bus.unmap(*p.uarts[1]);
    ASSERT_EQ(p.bus.read8(kBases[0] + 2), 0xFF);
    EXPECT_FALSE(isr.service(p.bus).has_value());
    for (std::uint8_t pos = 0; pos < 4; ++pos) {
        EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, pos), 0x01) << int(pos);
    }
    // Back in place, the next interrupt is served again.
    p.bus.mapIo(kBases[1], 8, *p.uarts[1]);
    p.uarts[1]->write8(IER, 0);
    p.uarts[1]->write8(IER, IER_THRE);
    EXPECT_EQ(isr.service(p.bus), std::optional<std::uint32_t>(kSysIntr));
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, 1), 0x02);
}

TEST(ZanIsr, EachEntryServesOnlyAnInstanceConfiguredWithItsOwnRequest) {
    FourPorts p;
    p.uarts[0]->write8(IER, IER_THRE);
    ZanIsr pci(ZanIsr::Variant::Pci);
    auto r = record({kSysIntr, 0xA000, kBases[0] + 2, 2, 2, 2});
    ASSERT_TRUE(pci.control(ZanIsr::IOCTL_KQISR_ISA_INFO, r.data(), 24, nullptr, 0));
    p.bus.setLogging(true);
    EXPECT_FALSE(pci.service(p.bus).has_value());
    EXPECT_TRUE(p.bus.log().empty());
    EXPECT_EQ(p.uarts[0]->peekIir(), 0x02) << "the pending THRE is left alone";
}

TEST(ZanIsr, InstancesComeFromAFixedTableAndAreReusedWhenFreed) {
    std::vector<std::unique_ptr<ZanIsr>> held;
    while (auto isr = ZanIsr::create(ZanIsr::Variant::Isa)) held.push_back(std::move(isr));
    EXPECT_EQ(held.size(), 16u);
    held.erase(held.begin() + 3);
    auto again = ZanIsr::create(ZanIsr::Variant::Pci);
    ASSERT_NE(again, nullptr);
    auto r = record({kSysIntr, 0xA000, kBases[0] + 2});
    EXPECT_TRUE(again->control(ZanIsr::IOCTL_KQISR_INFO, r.data(), 12, nullptr, 0));
    EXPECT_EQ(ZanIsr::create(ZanIsr::Variant::Pci), nullptr);
}

// --- The PE file that ships, as the simulated device runs it -----------------------------------

// Runs a body with the handler's register accesses made one way, then puts the default back.
class RegisterAccessMode : public ::testing::TestWithParam<ShippedIsr::RegisterAccess> {
  protected:
    void SetUp() override { ShippedIsr::instance().setRegisterAccess(GetParam()); }
    void TearDown() override {
        ShippedIsr::instance().setRegisterAccess(ShippedIsr::RegisterAccess::Patched);
    }
    std::uint64_t accesses() const {
        const ShippedIsr& isr = ShippedIsr::instance();
        return GetParam() == ShippedIsr::RegisterAccess::Patched ? isr.patchedAccesses()
                                                                 : isr.trappedAccesses();
    }
};

TEST_P(RegisterAccessMode, ThePeFileReadsEachIdentificationRegisterOnTheBus) {
    EXPECT_NE(ShippedIsr::instance().path().find("pe/zaniisr44x.dll"), std::string::npos);
    FourPorts p;
    p.uarts[0]->write8(IER, IER_THRE);
    p.uarts[2]->write8(IER, IER_RX_DATA);
    p.receive(2, 'x');
    ZanIsr isr = configuredIsa({kBases[0] + 2, kBases[1] + 2, kBases[2] + 2, ZanIsr::kNoPort});
    std::uint64_t before = accesses();
    p.bus.setLogging(true);
    EXPECT_EQ(isr.service(p.bus), std::optional<std::uint32_t>(kSysIntr));
    EXPECT_EQ(accesses() - before, 3u) << "one access per configured UART, each by this way";
    EXPECT_EQ(p.bus.log().size(), 3u);
    const std::uint8_t expected[4] = {0x02, 0x01, 0x04, 0x01};
    for (std::uint8_t pos = 0; pos < 4; ++pos) {
        EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, pos), expected[pos]) << int(pos);
    }
}

TEST_P(RegisterAccessMode, AMappedIdentificationRegisterIsReadOnTheBusNotInThisProcess) {
    FourPorts p;
    p.bus.unmap(*p.uarts[1]);
    constexpr std::uint32_t kBusBase = 0xFEB00000u;
    p.bus.mapMemory(kBusBase, 8, *p.uarts[1]);
    bool isIo = true;
    std::uint32_t translated = 0;
    ASSERT_TRUE(p.bus.translate(kBusBase, &isIo, &translated));
    ASSERT_FALSE(isIo);
    std::uint32_t registers = p.bus.mapIoSpace(translated, 8);
    ASSERT_GE(registers, 0x10000u);
    p.uarts[1]->write8(IER, IER_THRE);
    ZanIsr isr(ZanIsr::Variant::Pci);
    auto r = record({kSysIntr, 0xA000, registers + 2});
    ASSERT_TRUE(isr.control(ZanIsr::IOCTL_KQISR_INFO, r.data(), 12, nullptr, 0));
    EXPECT_EQ(isr.iirAddress(0), registers + 2) << "the kernel's view keeps the driver's address";
    EXPECT_EQ(isr.service(p.bus), std::optional<std::uint32_t>(kSysIntr));
    EXPECT_EQ(ask(isr, ZanIsr::IOCTL_KQISR_PORTVALUE, 0), 0x02);
    EXPECT_EQ(p.uarts[1]->peekIir(), 0x01) << "the read reached the UART and consumed THRE";
}

// Each device loads the handler afresh: a later boot finds the instance table free even when an
// earlier device in the process used all of it, and its copy runs both ways too.
TEST(ZanIsrPerDevice, EachDeviceHasACopyOfTheHandlerOfItsOwn) {
    Device& first = Device::create();
    std::vector<std::unique_ptr<ZanIsr>> held;
    while (auto isr = ZanIsr::create(ZanIsr::Variant::Isa, first)) held.push_back(std::move(isr));
    EXPECT_EQ(held.size(), 16u);

    Device& second = Device::create();
    ASSERT_NE(&ShippedIsr::of(first), &ShippedIsr::of(second));
    EXPECT_EQ(&ShippedIsr::of(second), &ShippedIsr::of(second));
    for (ShippedIsr::RegisterAccess way :
         {ShippedIsr::RegisterAccess::Trapped, ShippedIsr::RegisterAccess::Patched}) {
        ShippedIsr& copy = ShippedIsr::of(second);
        copy.setRegisterAccess(way);
        FourPorts p;
        p.uarts[2]->write8(IER, IER_THRE);
        auto isr = ZanIsr::create(ZanIsr::Variant::Pci, second);
        ASSERT_NE(isr, nullptr) << "the second device's table is its own";
        auto r = record({kSysIntr, 0xA000, kBases[2] + 2});
        ASSERT_TRUE(isr->control(ZanIsr::IOCTL_KQISR_INFO, r.data(), 12, nullptr, 0));
        const std::uint64_t trappedBefore = copy.trappedAccesses();
        const std::uint64_t patchedBefore = copy.patchedAccesses();
        EXPECT_EQ(isr->service(p.bus), std::optional<std::uint32_t>(kSysIntr));
        const bool trapped = way == ShippedIsr::RegisterAccess::Trapped;
        EXPECT_EQ(copy.trappedAccesses() - trappedBefore, trapped ? 1u : 0u);
        EXPECT_EQ(copy.patchedAccesses() - patchedBefore, trapped ? 0u : 1u);
        EXPECT_EQ(p.uarts[2]->peekIir(), 0x01) << "the read reached the UART and consumed THRE";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RegisterAccessMode,
                         ::testing::Values(ShippedIsr::RegisterAccess::Patched,
                                           ShippedIsr::RegisterAccess::Trapped),
                         [](const ::testing::TestParamInfo<ShippedIsr::RegisterAccess>& info) {
                             return std::string(info.param == ShippedIsr::RegisterAccess::Patched
                                                    ? "Patched"
                                                    : "Trapped");
                         });

struct BadRequest {
    const char* name;
    std::uint32_t code;
    std::uint32_t inSize;
    std::uint32_t outSize;
    std::uint32_t first;  // the record's first word (SysIntr), or the status request's position
};

void PrintTo(const BadRequest& b, std::ostream* os) {
    *os << b.name;
}

class ZanIsrRefuses : public ::testing::TestWithParam<BadRequest> {};

TEST_P(ZanIsrRefuses, TheRequest) {
    const BadRequest& b = GetParam();
    for (V v : {V::Pci, V::Isa}) {
        ZanIsr isr(v);
        auto in = record({b.first, 0xA000, kBases[0] + 2, kBases[1] + 2, 2, 2, 0, 0});
        std::uint8_t out[4] = {0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_FALSE(isr.control(b.code, in.data(), b.inSize, out, b.outSize));
        EXPECT_FALSE(isr.configured());
        EXPECT_EQ(out[0], 0x5A) << "a refused request writes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZanIsrRefuses,
    ::testing::Values(
        BadRequest{"PciRecordShort", 256, 11, 0, kSysIntr},
        BadRequest{"PciRecordLong", 256, 13, 0, kSysIntr},
        BadRequest{"PciRecordWithOutput", 256, 12, 1, kSysIntr},
        BadRequest{"IsaRecordShort", 258, 23, 0, kSysIntr},
        BadRequest{"IsaRecordLong", 258, 25, 0, kSysIntr},
        // The kernel's own identifiers: no event, reschedule, break, chain.
        BadRequest{"PciSysIntrNop", 256, 12, 0, 0}, BadRequest{"IsaSysIntrChain", 258, 24, 0, 3},
        BadRequest{"IsaSysIntrBelowDevices", 258, 24, 0, 7},
        BadRequest{"UnknownCode", 260, 1, 1, 0}, BadRequest{"CodeZero", 0, 1, 1, 0},
        BadRequest{"PciPositionFour", 257, 1, 1, 4}, BadRequest{"IsaPositionFour", 259, 1, 1, 4},
        BadRequest{"IsaPosition255", 259, 1, 1, 255},
        BadRequest{"StatusInputTwoBytes", 259, 2, 1, 0}, BadRequest{"StatusNoOutput", 259, 1, 0, 0},
        BadRequest{"StatusOutputTwoBytes", 257, 1, 2, 0}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

TEST(ZanIsr, RefusedReconfigurationKeepsTheInstanceServing) {
    FourPorts p;
    ZanIsr isr = configuredIsa({kBases[0] + 2, 2, 2, 2});
    auto bad = record({ZanIsr::kNoPort, 0xA000, kBases[1] + 2, 2, 2, 2});
    EXPECT_FALSE(isr.control(ZanIsr::IOCTL_KQISR_ISA_INFO, bad.data(), 24, nullptr, 0));
    p.uarts[0]->write8(IER, IER_THRE);
    EXPECT_EQ(isr.service(p.bus), std::optional<std::uint32_t>(kSysIntr));
}

// --- With the kernel: an interrupt thread serving four UARTs on one line ------------------------

class ZanIsrOnDevice : public test::DeviceTest {};

TEST_F(ZanIsrOnDevice, InterruptThreadServesEveryByteOfFourPortsThroughLevelRetriggers) {
    constexpr std::uint32_t kIrq = 10;
    std::vector<ScriptedPeer*> peers;
    for (int i = 0; i < 4; ++i) {
        std::string id(1, char('A' + i));
        addUart(device(), id, kBases[i], kIrq);
        peers.push_back(&attachScriptedPeer(device(), id));
    }
    // Port 0 gets a burst, port 3 a little later; ports 1 and 2 stay quiet.
    peers[0]->sendText("abcdef", 2 * kMillisecond);
    peers[3]->sendText("WXYZ", 3 * kMillisecond);
    std::map<int, std::string> got;
    std::vector<std::uint8_t> statuses;
    int passes = 0;
    ThreadId ist = kernel().spawn("ist", [&] {
        for (std::uint32_t base : kBases) {
            PortWrite8(base + LCR, 0x03);
            PortWrite8(base + FCR, 0x07);  // FIFOs on, trigger 1
            PortWrite8(base + MCR, 0x0B);
            PortWrite8(base + IER, IER_RX_DATA);
        }
        HANDLE event = EventCreate();
        IntrInit(kSysIntr, event, nullptr, 0);
        IntrDone(kSysIntr);
        HANDLE isr = IsrChainLoad(L"zaniisr44x.dll", L"ZanISRHandler44xISA", kIrq);
        auto r =
            record({kSysIntr, 0xA000, kBases[0] + 2, kBases[1] + 2, kBases[2] + 2, kBases[3] + 2});
        IsrControl(isr, ZanIsr::IOCTL_KQISR_ISA_INFO, r.data(), 24, nullptr, 0);
        while (got[0].size() + got[3].size() < 10) {
            WaitForEvent(event, WAIT_FOREVER);
            ++passes;
            for (BYTE pos = 0; pos < 4; ++pos) {
                BYTE status = 0;
                IsrControl(isr, ZanIsr::IOCTL_KQISR_ISA_PORTVALUE, &pos, 1, &status, 1);
                if (status & 1) continue;
                statuses.push_back(status);
                // One byte per interrupt, as the driver takes it.
                if ((status & 0x0F) == IIR_RX_DATA || (status & 0x0F) == IIR_TIMEOUT) {
                    got[pos] += char(PortRead8(kBases[pos] + RBR));
                }
            }
            IntrDone(kSysIntr);
        }
    });
    RunResult run = kernel().runUntilFinished(ist, kSecond);
    ASSERT_EQ(run.end, RunEnd::Finished) << run.report;
    EXPECT_EQ(got[0], "abcdef");
    EXPECT_EQ(got[3], "WXYZ");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], "");
    for (std::uint8_t s : statuses) EXPECT_EQ(s, 0xC4);
    InterruptController::LineFigures f = device().interrupts().figures(kIrq);
    EXPECT_EQ(f.istWakeups, std::uint64_t(passes));
    EXPECT_EQ(f.claims, f.istWakeups);
    // Every byte raised its own interrupt (the thread keeps up at 9600 baud): no run was lost.
    EXPECT_EQ(passes, 10);
    kernel().runFor(100 * kMillisecond);
    EXPECT_FALSE(device().interrupts().lineAsserted(kIrq));
}

// Another device on the card's level-triggered PCI line, with a handler chained after the card's.
class OtherDevice final : public InstallableIsr {
  public:
    static constexpr std::uint32_t kSysIntr = 30;
    explicit OtherDevice(bool* asserted) : asserted_(asserted) {}
    std::optional<std::uint32_t> service(IoBus&) override {
        if (!*asserted_) return std::nullopt;
        return kSysIntr;
    }
    bool control(std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t) override {
        return false;
    }

  private:
    bool* asserted_;
};

TEST_F(ZanIsrOnDevice, SharedLineWhereAnotherDeviceInterruptsIsPassedOnDownTheChain) {
    constexpr std::uint32_t kIrq = 11;
    constexpr std::uint32_t kBase = 0xD000;
    Uart16550& uart = *addUart(device(), "A", kBase, kIrq).uart;
    InterruptController& ic = device().interrupts();
    bool otherAsserted = false;
    InterruptController::SourceId other = ic.addSource(kIrq, "other device");
    ic.registerIsrLibrary("other.dll", "Isr",
                          [&] { return std::make_unique<OtherDevice>(&otherAsserted); });
    std::vector<std::string> woken;  // which thread each interrupt woke, in order
    std::vector<std::uint8_t> cardStatuses;
    ThreadId card = kernel().spawn("card ist", [&] {
        PortWrite8(kBase + LCR, 0x03);
        PortWrite8(kBase + MCR, 0x0B);
        HANDLE event = EventCreate();
        IntrInit(kSysIntr, event, nullptr, 0);
        IntrDone(kSysIntr);
        HANDLE isr = IsrChainLoad(L"zaniisr44x.dll", L"ZanISRHandler44x", kIrq);
        auto r = record({kSysIntr, 0xA000, kBase + 2});
        IsrControl(isr, ZanIsr::IOCTL_KQISR_INFO, r.data(), 12, nullptr, 0);
        WaitForEvent(event, WAIT_FOREVER);
        woken.push_back("card");
        BYTE pos = 0, status = 0x5A;
        IsrControl(isr, ZanIsr::IOCTL_KQISR_PORTVALUE, &pos, 1, &status, 1);
        cardStatuses.push_back(status);
        PortWrite8(kBase + IER, 0);
        IntrDone(kSysIntr);
    });
    ThreadId otherIst = kernel().spawn("other ist", [&] {
        HANDLE event = EventCreate();
        IntrInit(OtherDevice::kSysIntr, event, nullptr, 0);
        IntrDone(OtherDevice::kSysIntr);
        IsrChainLoad(L"other.dll", L"Isr", kIrq);  // after the card's: it is asked second
        for (int pass = 0; pass < 2; ++pass) {
            WaitForEvent(event, WAIT_FOREVER);
            woken.push_back("other");
            otherAsserted = false;
            ic.setSourceLevel(other, false);
            IntrDone(OtherDevice::kSysIntr);
        }
    });
    auto raiseOther = [&] {
        otherAsserted = true;
        ic.setSourceLevel(other, true);
    };
    // The other device alone first; later both at the same instant (the card's UART raising
    // THRE as its interrupt is enabled).
    device().events().after(20 * kMillisecond, raiseOther);
    device().events().after(40 * kMillisecond, [&] {
        raiseOther();
        uart.write8(IER, IER_THRE);
    });
    ASSERT_EQ(kernel().runUntilFinished(card, kSecond).end, RunEnd::Finished);
    ASSERT_EQ(kernel().runUntilFinished(otherIst, kSecond).end, RunEnd::Finished);
    // The card's handler, first in the chain, passed the other's interrupt on; when both were
    // pending it claimed its own, and once the card's thread re-armed the still-asserted line
    // it passed again, to the other.
    EXPECT_EQ(woken, (std::vector<std::string>{"other", "card", "other"}));
    EXPECT_EQ(cardStatuses, (std::vector<std::uint8_t>{0x02}));
    EXPECT_FALSE(ic.lineAsserted(kIrq));
    InterruptController::LineFigures f = ic.figures(kIrq);
    EXPECT_EQ(f.claims, 3u);
    EXPECT_EQ(f.unclaimed, 0u);
}

}  // namespace
}  // namespace zan::sim
