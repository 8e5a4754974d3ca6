// A 16550 UART at register level, as the card carries it.
//
// Registers at offsets 0..7 behave as the PC16550D data sheet gives them (divisor latch, IER,
// IIR with its priorities, FCR with 16-byte FIFOs and trigger levels, LCR, MCR with loopback,
// LSR with errors travelling with their byte, MSR with delta bits, SCR). The line side runs in
// virtual time: a byte takes one character time at the programmed rate and format to leave the
// shift register, and a received byte enters the FIFO when its stop bit is sampled.
//
// The card's addition: with LCR bit 7 (DLAB) set, offset 7 is a clock-select register whose
// bits 7..4 pick the rate at divisor 1 (see kClockSelectRates); with DLAB clear offset 7 is SCR.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "sim/clock.h"
#include "sim/hw/serial_line.h"
#include "sim/io_bus.h"

namespace zan::sim {

namespace uart {
enum Register : std::uint32_t {
    RBR = 0,
    THR = 0,
    DLL = 0,
    IER = 1,
    DLM = 1,
    IIR = 2,
    FCR = 2,
    LCR = 3,
    MCR = 4,
    LSR = 5,
    MSR = 6,
    SCR = 7,
    CLOCK_SELECT = 7
};
enum : std::uint8_t {
    IER_RX_DATA = 0x01,
    IER_THRE = 0x02,
    IER_LINE_STATUS = 0x04,
    IER_MODEM_STATUS = 0x08,

    IIR_NONE = 0x01,
    IIR_LINE_STATUS = 0x06,
    IIR_RX_DATA = 0x04,
    IIR_TIMEOUT = 0x0C,
    IIR_THRE = 0x02,
    IIR_MODEM_STATUS = 0x00,
    IIR_FIFOS_ON = 0xC0,

    FCR_ENABLE = 0x01,
    FCR_CLEAR_RX = 0x02,
    FCR_CLEAR_TX = 0x04,
    FCR_DMA = 0x08,

    LCR_WORD_MASK = 0x03,
    LCR_TWO_STOP = 0x04,
    LCR_PARITY_ON = 0x08,
    LCR_EVEN = 0x10,
    LCR_STICK = 0x20,
    LCR_BREAK = 0x40,
    LCR_DLAB = 0x80,

    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT1 = 0x04,
    MCR_OUT2 = 0x08,
    MCR_LOOPBACK = 0x10,

    LSR_DATA_READY = 0x01,
    LSR_OVERRUN = 0x02,
    LSR_PARITY = 0x04,
    LSR_FRAMING = 0x08,
    LSR_BREAK = 0x10,
    LSR_THRE = 0x20,
    LSR_TEMT = 0x40,
    LSR_FIFO_ERROR = 0x80,
    LSR_ERROR_BITS = 0x1E,

    MSR_DCTS = 0x01,
    MSR_DDSR = 0x02,
    MSR_TERI = 0x04,
    MSR_DDCD = 0x08,
    MSR_CTS = 0x10,
    MSR_DSR = 0x20,
    MSR_RI = 0x40,
    MSR_DCD = 0x80
};
constexpr int kFifoDepth = 16;
constexpr std::uint32_t kBaseRate = 115200;  // at divisor 1: the 1.8432 MHz clock / 16
// Rate at divisor 1 for clock-select values 0x00..0x80 (bits 7..4); any other value selects
// the base clock.
constexpr std::array<std::uint32_t, 9> kClockSelectRates = {
    115200, 230400, 403200, 460800, 806400, 921600, 1500000, 3000000, 6000000};
constexpr std::uint16_t kResetDivisor = 12;
}  // namespace uart

// Levels of the modem lines, true = asserted (on).
struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    bool operator==(const ModemInputs&) const = default;
};
struct ModemOutputs {
    bool dtr = false;
    bool rts = false;
    bool operator==(const ModemOutputs&) const = default;
};

class Uart16550 final : public IoDevice {
  public:
    explicit Uart16550(EventQueue& events, std::string name = "uart");
    ~Uart16550() override;
    Uart16550(const Uart16550&) = delete;
    Uart16550& operator=(const Uart16550&) = delete;

    const std::string& name() const { return name_; }

    // --- Bus side ------------------------------------------------------------------------
    std::uint8_t read8(std::uint32_t offset) override;
    void write8(std::uint32_t offset, std::uint8_t value) override;
    // Master reset: every register to its reset value, FIFOs and shift registers emptied.
    void reset();

    // The interrupt as it leaves the card: INTR gated by the OUT2 pin.
    bool interruptOutput() const { return irq_out_; }
    void setInterruptSink(std::function<void(bool level)> sink);

    // --- Line side -------------------------------------------------------------------------
    SerialWire& txWire() { return tx_wire_; }
    // The wire on the RX pin (the other end's TX); null = nothing plugged in.
    void connectRx(SerialWire* wire);
    SerialWire* rxWire() const { return rx_pin_; }

    void setModemInputs(const ModemInputs& pins);
    void setCts(bool on);
    void setDsr(bool on);
    void setRi(bool on);
    void setDcd(bool on);
    ModemInputs modemInputPins() const { return input_pins_; }
    // DTR and RTS as the pins drive them (both off in loopback mode).
    ModemOutputs modemOutputs() const;
    // Told after any change of a modem pin (inputs or outputs); gives an id for unwatch.
    int watchPins(std::function<void()> listener);
    void unwatchPins(int id);

    // The rate and frame the registers program (bitPs 0 while the divisor is 0).
    LineFormat lineFormat() const { return format_; }
    std::uint16_t divisor() const { return divisor_; }
    std::uint8_t clockSelect() const { return clock_select_; }

    // --- Inspection (tests, figures) -----------------------------------------------------------
    std::uint8_t ier() const { return ier_; }
    std::uint8_t lcr() const { return lcr_; }
    std::uint8_t mcr() const { return mcr_; }
    bool fifosEnabled() const { return fifo_enabled_; }
    int rxTriggerLevel() const { return rx_trigger_; }
    std::size_t rxFifoCount() const { return rx_fifo_.size(); }
    std::size_t txFifoCount() const { return tx_fifo_.size(); }
    bool transmitting() const { return tsr_busy_; }
    // IIR as a read would give it now, without the read's side effect.
    std::uint8_t peekIir() const { return iir_; }
    std::uint8_t peekLsr() const;
    std::uint8_t peekMsr() const;

    struct Counters {
        std::uint64_t bytesSent = 0;         // frames that left the shift register
        std::uint64_t bytesReceived = 0;     // characters that entered the receive FIFO
        std::uint64_t overruns = 0;          // characters lost to a full receive FIFO
        std::uint64_t lostWrites = 0;        // THR writes to a full transmit FIFO
        std::uint64_t interruptsRaised = 0;  // rising edges of the interrupt output
    };
    const Counters& counters() const { return counters_; }

  private:
    struct RxEntry {
        std::uint8_t data;
        std::uint8_t errors;  // LSR bits 2..4 that belong to this byte
    };
    // A FIFO of at most kFifoDepth entries in a fixed ring: the register paths ask its size on
    // every access, which a std::deque answers slowly.
    template <class T>
    class Fifo {
      public:
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        const T& front() const { return items_[head_]; }
        const T& operator[](std::size_t i) const { return items_[(head_ + i) % uart::kFifoDepth]; }
        void push_back(const T& item) {
            items_[(head_ + count_) % uart::kFifoDepth] = item;
            ++count_;
        }
        void pop_front() {
            head_ = (head_ + 1) % uart::kFifoDepth;
            --count_;
        }
        void clear() { head_ = count_ = 0; }

      private:
        std::array<T, uart::kFifoDepth> items_{};
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    bool dlab() const { return (lcr_ & uart::LCR_DLAB) != 0; }
    bool loopback() const { return (mcr_ & uart::MCR_LOOPBACK) != 0; }
    int fifoDepth() const { return fifo_enabled_ ? uart::kFifoDepth : 1; }

    std::uint8_t readRbr();
    void writeThr(std::uint8_t value);
    void writeIer(std::uint8_t value);
    void writeFcr(std::uint8_t value);
    void writeLcr(std::uint8_t value);
    void writeMcr(std::uint8_t value);
    LineFormat computeFormat() const;
    void lineSettingsChanged();

    void clearRxFifo();
    void clearTxFifo();
    void startTransmitter();
    void transmitDone();
    void received(const ReceivedChar& c);
    void restartTimeout();
    void timeoutExpired();
    ModemInputs effectiveInputs() const;
    void modemInputsChanged();
    void applyLineOutputs();
    void notifyPins();

    // Recomputes IIR and the interrupt output from the sources; called after every change.
    void updateInterrupt();

    EventQueue& events_;
    std::string name_;

    // Registers.
    std::uint16_t divisor_ = uart::kResetDivisor;
    std::uint8_t clock_select_ = 0;
    std::uint8_t ier_ = 0;
    std::uint8_t iir_ = uart::IIR_NONE;
    std::uint8_t lcr_ = 0;
    std::uint8_t mcr_ = 0;
    std::uint8_t scr_ = 0;
    bool fifo_enabled_ = false;
    int rx_trigger_ = 1;
    LineFormat format_;  // from LCR, the divisor and the clock select; kept for speed

    // Receiver.
    Fifo<RxEntry> rx_fifo_;
    std::uint8_t rbr_ = 0;         // last byte read, given again by a read of an empty FIFO
    std::uint8_t lsr_errors_ = 0;  // LSR bits 1..4, held until LSR is read
    Nanos last_rx_ = 0;
    Nanos last_read_ = 0;
    bool timeout_pending_ = false;
    EventQueue::Id timeout_event_ = 0;

    // Transmitter.
    Fifo<std::uint8_t> tx_fifo_;
    bool tsr_busy_ = false;
    bool thre_pending_ = false;
    EventQueue::Id tx_event_ = 0;

    // Modem lines.
    ModemInputs input_pins_;
    ModemInputs seen_inputs_;  // levels behind MSR bits 4..7
    std::uint8_t msr_deltas_ = 0;
    ModemOutputs output_pins_;

    bool irq_out_ = false;
    std::function<void(bool)> irq_sink_;

    SerialWire tx_wire_;
    SerialWire loop_wire_;  // the internal path of loopback mode
    SerialWire* rx_pin_ = nullptr;
    FrameReceiver receiver_;
    std::map<int, std::function<void()>> pin_watchers_;
    int next_watcher_ = 1;
    Counters counters_;
};

}  // namespace zan::sim
