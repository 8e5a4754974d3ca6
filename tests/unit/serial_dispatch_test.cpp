// The shared interrupt's dispatch: which handler each interrupt identification reaches, which
// ports a poll pass asks about and serves, what a failed status request does, the hookup's
// configuration of the installable handler, and a port taken out of the table.
#include "serial/serial_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "card/card_interrupt.h"
#include "serial/serial_transmit.h"
#include "sim/debug_log.h"
#include "sim/interrupts.h"
#include "sim/isr/zan_isr.h"
#include "tests/unit/uart_script.h"

namespace zan::test {
namespace {

// An installable handler whose status answers the test scripts per position.
class ScriptedIsr final : public sim::InstallableIsr {
  public:
    std::optional<std::uint32_t> service(sim::IoBus&) override { return std::nullopt; }
    // Takes the position as one input byte and gives the scripted status as one output byte; other
    // sizes are refused before anything is recorded. The position indexes answers, so it must be 0
    // to 3. The code is recorded but does not choose the answer, so one script can serve ISA and
    // PCI requests alike.
    bool control(std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                 std::uint32_t outputSize) override {
        if (inputSize != 1 || outputSize != 1) return false;
        std::uint8_t position = *static_cast<const std::uint8_t*>(input);
        // Recorded before the answer is looked up, so a request that then fails still shows in
        // asked.
        asked.push_back({code, position});
        auto answer = answers[position];
        // A failure leaves the output byte unwritten, so the caller keeps whatever that byte held
        // before.
        if (!answer) return false;
        *static_cast<std::uint8_t*>(output) = *answer;
        return true;
    }
    struct Ask {
        std::uint32_t code;
        std::uint8_t position;
        bool operator==(const Ask&) const = default;
    };
    std::vector<Ask> asked;
    // Bit 0 set is a 16550's "no interrupt pending", so a position the test does not script stays
    // idle.
    std::optional<std::uint8_t> answers[4] = {0x01, 0x01, 0x01, 0x01};  // nullopt = request fails
};

// Position i of the card is kBases[i], files_[i] and ports_[i] together. The tests rely on that
// match to tell from a register log which port was served.
class SerialDispatchTest : public UartUnitTest {
  protected:
    static constexpr DWORD kBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

    void SetUp() override {
        UartUnitTest::SetUp();
        // Position 0 uses the base fixture's register file, so the loop adds and maps positions 1
        // to 3 alone.
        files_[0] = regs_;
        for (int i = 1; i < 4; ++i) {
            files_[i] = &device().add<ScriptedUart>(kernel());
            device().bus().mapIo(kBases[i], 8, *files_[i]);
        }
        device().interrupts().registerIsrLibrary("scripted.dll", "Status",
                                                 [] { return std::make_unique<ScriptedIsr>(); });
    }

    // n open ports at positions 0..n-1 of the card, in its table.
    void makePorts(int n) {
        for (int i = 0; i < n; ++i) {
            ports_[i] = makeOpenPort();
            ports_[i]->UartBase = kBases[i];
            // Dispatch passes over a port without an open handle, so a test that wants that sets
            // this back to 0.
            ports_[i]->OpenHandles = 1;
            AttachPortToDispatch(ports_[i]);  // as COM_Init enters it
            // What the handlers use of the stream level's part of the record.
            SerialPort* p = ports_[i];
            // A list head linked to itself is an empty circular list, so a walk over the open
            // handles ends at once instead of following null links.
            p->OpenList.Next = p->OpenList.Previous = &p->OpenList;
            run([&] {
                LockInit(&p->RxLock);
                LockInit(&p->TxLock);
                LockInit(&p->FlowLock);
                LockInit(&p->EventListLock);
                p->RxSize = 2048;
                p->RxBuffer = static_cast<BYTE*>(AllocZeroed(p->RxSize));
                p->ReceiveEvent = EventCreate();
                p->TransmitDoneEvent = EventCreate();
            });
        }
        // A poll pass is bounded by this count, not by the table alone: with 0 it asks about no
        // position, even if ports are still entered.
        card_->SerialCount = n;
    }
    // A scripted handler loaded onto the card's line, in place of the card's own.
    ScriptedIsr& scriptedIsr(HANDLE* handle) {
        // The handle goes into the slot the caller names, IsaIsrHandle or PciIsrHandle, where the
        // matching poll looks for it. Load it after any hookup, because a hookup stores a handle
        // of its own in the same slot. The cast below holds because the factory registered in
        // SetUp under this name makes ScriptedIsr objects.
        void* h = device().interrupts().loadHandler("scripted.dll", "Status", 10);
        *handle = h;
        return *static_cast<ScriptedIsr*>(device().interrupts().handler(h));
    }

  public:
    // What each handler leaves in the register file: the UART registers it read or wrote.
    enum Handler { None, Modem, Transmit, Receive, LineStatus };

  protected:
    // Works backwards from the register traffic: offset 6 is modem status, 5 line status, and 0
    // the receive buffer when read and the transmit buffer when written. The order of the tests
    // matters. Line status read together with register 0 means Receive, and line status alone
    // means LineStatus, so the pair must be tried first. A read of register 0 without line status
    // gives None.
    Handler handlerSeen(ScriptedUart& file) {
        bool msr = file.reads(6), lsr = file.reads(5), rbr = file.reads(0), thr = file.writes(0);
        if (msr) return Modem;
        if (thr) return Transmit;
        if (lsr && rbr) return Receive;
        if (lsr) return LineStatus;
        return None;
    }

    ScriptedUart* files_[4] = {};
    SerialPort* ports_[4] = {};
};

struct DispatchRow {
    std::uint8_t status;
    SerialDispatchTest::Handler handler;
};

// Rows come in pairs that differ in the high bits, where a 16550 reports its FIFOs: 0xC4 and 0x04
// both leave 4 and reach Receive, 0xC6 and 0x06 both leave 6 and reach LineStatus. 0xCC leaves 12,
// the receive timeout. For 8 and 10 no handler may touch a register.
TEST_F(SerialDispatchTest, TheLowFourBitsOfTheIdentificationPickTheHandler) {
    makePorts(1);
    const DispatchRow rows[] = {
        {0xC4, SerialDispatchTest::Receive},    {0xCC, SerialDispatchTest::Receive},
        {0x0E, SerialDispatchTest::Receive},    {0x04, SerialDispatchTest::Receive},
        {0x06, SerialDispatchTest::LineStatus}, {0xC6, SerialDispatchTest::LineStatus},
        {0x00, SerialDispatchTest::Modem},      {0x02, SerialDispatchTest::Transmit},
        {0x08, SerialDispatchTest::None},       {0x0A, SerialDispatchTest::None},
    };
    for (const DispatchRow& row : rows) {
        SCOPED_TRACE(int(row.status));
        regs_->clearLog();
        // The receive handler needs a byte to fetch: if it read line status but not register 0,
        // handlerSeen would report LineStatus.
        regs_->rx = {'x'};
        ports_[0]->ImmediatePending = 1;  // gives the transmit handler a byte to write
        ports_[0]->ImmediateChar = '!';
        run([&] { DispatchPortInterrupt(ports_[0], row.status); });
        EXPECT_EQ(handlerSeen(*regs_), row.handler);
        // Emptying the ring gives the next row the same start, whatever this row received.
        ports_[0]->RxRead = 0;
        ports_[0]->RxWrite = 0;
    }
}

TEST_F(SerialDispatchTest, PortsWithoutCardOrOpenHandleAreNotServed) {
    makePorts(1);
    ports_[0]->OpenHandles = 0;
    regs_->rx = {'x'};
    regs_->clearLog();
    run([&] {
        DispatchPortInterrupt(ports_[0], 0x04);
        DispatchPortInterrupt(nullptr, 0x04);
    });
    EXPECT_TRUE(regs_->log.empty());
    // With the handle count restored, the missing card is the one reason left for not serving the
    // port.
    ports_[0]->OpenHandles = 1;
    ports_[0]->Card = nullptr;
    run([&] { DispatchPortInterrupt(ports_[0], 0x04); });
    EXPECT_TRUE(regs_->log.empty());
}

TEST_F(SerialDispatchTest, PollServesEveryPendingPortInPositionOrder) {
    makePorts(4);
    ScriptedIsr& isr = scriptedIsr(&card_->IsaIsrHandle);
    isr.answers[0] = 0xC0;  // modem status
    isr.answers[1] = 0x01;  // nothing
    isr.answers[2] = 0xC6;  // line status
    isr.answers[3] = 0x00;
    int result = -1;
    run([&] { result = PollIsaPorts(card_); });
    // Three ports were served and the result is still 1, so it is a flag that something was
    // served, not a count.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(isr.asked, (std::vector<ScriptedIsr::Ask>{{259, 0}, {259, 1}, {259, 2}, {259, 3}}));
    EXPECT_EQ(handlerSeen(*files_[0]), Modem);
    EXPECT_EQ(handlerSeen(*files_[1]), None);
    EXPECT_EQ(handlerSeen(*files_[2]), LineStatus);
    EXPECT_EQ(handlerSeen(*files_[3]), Modem);
    // The order of the requests is checked above; the access times show that the service follows
    // the same order.
    EXPECT_LT(files_[0]->log.front().at, files_[2]->log.front().at);
}

TEST_F(SerialDispatchTest, PendingPortWithoutOpenHandleIsPassedOverAndThePassGoesOn) {
    makePorts(2);
    ports_[0]->OpenHandles = 0;
    ScriptedIsr& isr = scriptedIsr(&card_->PciIsrHandle);
    card_->SerialCount = 2;
    isr.answers[0] = isr.answers[1] = 0x00;
    int result = -1;
    run([&] { result = PollPciPorts(card_); });
    // Both positions were asked about, so a missing open handle stops the service of a port but
    // not the status request for it.
    EXPECT_EQ(isr.asked.size(), 2u);
    EXPECT_EQ(handlerSeen(*files_[0]), None);
    EXPECT_EQ(handlerSeen(*files_[1]), Modem);
    EXPECT_EQ(result, 1);
}

TEST_F(SerialDispatchTest, PollStopsAtAPositionNoPortEverTookAndAsksNothingWithoutPorts) {
    makePorts(3);
    card_->SerialPorts[1] = nullptr;
    ScriptedIsr& isr = scriptedIsr(&card_->PciIsrHandle);
    isr.answers[0] = isr.answers[2] = 0x00;
    int result = -1;
    run([&] { result = PollPciPorts(card_); });
    EXPECT_EQ(result, 1);
    // Position 2 has an interrupt pending but is not reached: an empty entry that was not left by
    // a detach ends the pass. Compare the detached port further down, which is skipped while the
    // pass goes on.
    EXPECT_EQ(isr.asked, (std::vector<ScriptedIsr::Ask>{{257, 0}}));
    EXPECT_EQ(handlerSeen(*files_[2]), None);
    isr.asked.clear();
    card_->SerialCount = 0;
    run([&] { result = PollPciPorts(card_); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(isr.asked.empty());
}

TEST_F(SerialDispatchTest, PortWhoseStatusRequestFailsIsNotServedOnAStaleAnswer) {
    makePorts(2);
    ScriptedIsr& isr = scriptedIsr(&card_->IsaIsrHandle);
    isr.answers[0] = std::nullopt;  // a zero or stale byte would read as modem status
    isr.answers[1] = 0x01;
    int result = -1;
    run([&] { result = PollIsaPorts(card_); });
    // Position 0 failed and position 1 answered 0x01, so nothing was served and the flag stays 0.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(handlerSeen(*files_[0]), None);
    EXPECT_EQ(device().debug().count("Failed to read interrupt status using  "
                                     "IOCTL_KQISR_ISA_PORTVALUE\r\n"),
              1u);
    // After a failure the next position still gets its own answer.
    isr.answers[1] = 0x00;
    run([&] { PollIsaPorts(card_); });
    EXPECT_EQ(handlerSeen(*files_[1]), Modem);
    // The PCI variant fails silently.
    device().debug().clear();
    // The same scripted handler now answers the PCI poll, so position 0 still fails there and any
    // message would come from that failure.
    card_->PciIsrHandle = card_->IsaIsrHandle;
    run([&] { PollPciPorts(card_); });
    EXPECT_EQ(device().debug().size(), 0u);
}

TEST_F(SerialDispatchTest, HookupConfiguresTheInstallableHandlerWithTheIdentificationRegisters) {
    card_->SysIntr = 0x21;
    card_->Irq = 0x10B;  // only the low 8 bits count
    card_->CardIoBase = 0xD000;
    run([&] { HookPciInterrupt(card_); });
    auto* pci = dynamic_cast<sim::ZanIsr*>(device().interrupts().handler(card_->PciIsrHandle));
    ASSERT_NE(pci, nullptr);
    EXPECT_EQ(pci->variant(), sim::ZanIsr::Variant::Pci);
    EXPECT_TRUE(pci->configured());
    EXPECT_EQ(pci->sysIntr(), 0x21u);
    EXPECT_EQ(pci->subVendorId(), 0xA000u);
    // The identification register is at offset 2 of a UART: 0xD000 + 2 = 0xD002 here, and 0x3F8 +
    // 2 = 0x3FA for the ISA card below.
    EXPECT_EQ(pci->iirAddress(0), 0xD002u);
    EXPECT_NE(card_->PciIntrEvent, nullptr);
    EXPECT_NE(card_->PciIntrThread, nullptr);

    CardContext* isaCard = &addCard(device(), 0x3014, 0xA000);
    isaCard->SysIntr = 0x22;
    isaCard->Irq = 10;
    isaCard->IsaBaseValue[0] = 0x3F8;
    isaCard->IsaBaseValue[1] = 0x2F8;
    run([&] { HookIsaInterrupt(isaCard); });
    auto* isa = dynamic_cast<sim::ZanIsr*>(device().interrupts().handler(isaCard->IsaIsrHandle));
    ASSERT_NE(isa, nullptr);
    EXPECT_EQ(isa->variant(), sim::ZanIsr::Variant::Isa);
    EXPECT_TRUE(isa->configured());
    EXPECT_EQ(isa->iirAddress(0), 0x3FAu);
    EXPECT_EQ(isa->iirAddress(1), 0x2FAu);
    EXPECT_EQ(isa->iirAddress(2), 2u);  // bases not given are sent as 2
    EXPECT_EQ(isa->iirAddress(3), 2u);
    EXPECT_FALSE(device().debug().contains("Failed to install ISA ISR handler"));
}

TEST_F(SerialDispatchTest, IsaHookupWithAKernelSysIntrIsRefusedByTheHandlerAndSaysSo) {
    // SysIntr 1 is the kernel's "reschedule": the handler must never name it for the card.
    card_->SysIntr = 1;
    card_->Irq = 10;
    card_->IsaBaseValue[0] = 0x3F8;
    run([&] { HookIsaInterrupt(card_); });
    auto* isa = dynamic_cast<sim::ZanIsr*>(device().interrupts().handler(card_->IsaIsrHandle));
    // The handler is loaded even though it refuses its configuration, so the handle resolves and
    // configured() is what tells the two outcomes apart.
    ASSERT_NE(isa, nullptr);
    EXPECT_FALSE(isa->configured());
    // 87 is ERROR_INVALID_PARAMETER, the last error at the time of the refusal.
    EXPECT_TRUE(device().debug().contains(
        "Failed to install ISA ISR handler; device GetlastError:87\r\n"));
}

TEST_F(SerialDispatchTest, PortTakenOutOfTheTableIsSkippedAndThePortsAfterItStillServed) {
    makePorts(3);
    card_->SysIntr = 0x23;
    run([&] { HookIsaInterrupt(card_); });
    // Replaces the handle the hookup has just stored; loaded earlier, the script would be
    // overwritten and the poll would ask the real handler.
    ScriptedIsr& isr = scriptedIsr(&card_->IsaIsrHandle);
    isr.answers[0] = isr.answers[1] = isr.answers[2] = 0x00;
    run([&] { DetachPortFromDispatch(ports_[1]); });
    EXPECT_EQ(card_->SerialPorts[1], nullptr);
    run([&] { PollIsaPorts(card_); });
    // Position 1 is not even asked about, and position 2 is still reached although the entry
    // before it is null.
    EXPECT_EQ(isr.asked, (std::vector<ScriptedIsr::Ask>{{259, 0}, {259, 2}}));
    EXPECT_EQ(handlerSeen(*files_[1]), None);
    EXPECT_EQ(handlerSeen(*files_[2]), Modem);
}

TEST_F(SerialDispatchTest, HookupNeedsNoMemoryOfItsOwnSoPortsAreServedEvenWhenNoneIsLeft) {
    makePorts(1);
    card_->SysIntr = 0x24;
    // Failures start only after makePorts, which allocates a receive buffer itself, and end before
    // the checks, so they cover the hookup alone.
    device().memory().failFrom(1);
    run([&] { HookIsaInterrupt(card_); });
    device().memory().clearFailures();
    auto* isa = dynamic_cast<sim::ZanIsr*>(device().interrupts().handler(card_->IsaIsrHandle));
    ASSERT_NE(isa, nullptr);
    EXPECT_TRUE(isa->configured());
    EXPECT_NE(card_->IsaIntrThread, nullptr);
    EXPECT_FALSE(device().debug().contains("card not hooked"));
}

}  // namespace
}  // namespace zan::test
