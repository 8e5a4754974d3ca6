/*
 * Models a 16550-style UART on virtual time. Register writes change the settings and fill the
 * transmit FIFO, which startTransmitter() and transmitDone() empty onto a wire, while the receiver
 * hands characters from the RX pin to received(). Paths that change interrupt state end in
 * updateInterrupt(), which works out the identification register and the output afresh from the
 * pending flags, the receive FIFO and the line errors. In loopback mode an internal wire and the
 * MCR bits take the place of the pins.
 */
#include "sim/hw/uart16550.h"

#include <algorithm>

namespace zan::sim {

using namespace uart;

Uart16550::Uart16550(EventQueue& events, std::string name)
    : events_(events),
      name_(std::move(name)),
      tx_wire_(events, name_ + ".tx"),
      loop_wire_(events, name_ + ".loop"),
      receiver_(
          events, [this] { return lineFormat(); }, [this](const ReceivedChar& c) { received(c); }) {
    format_ = computeFormat();
    seen_inputs_ = effectiveInputs();
}

Uart16550::~Uart16550() {
    if (tx_event_) events_.cancel(tx_event_);
    if (timeout_event_) events_.cancel(timeout_event_);
}

void Uart16550::reset() {
    if (tx_event_) events_.cancel(tx_event_);
    if (timeout_event_) events_.cancel(timeout_event_);
    tx_event_ = timeout_event_ = 0;
    divisor_ = kResetDivisor;
    clock_select_ = 0;
    ier_ = 0;
    lcr_ = 0;
    mcr_ = 0;
    scr_ = 0;
    fifo_enabled_ = false;
    rx_trigger_ = 1;
    rx_fifo_.clear();
    lsr_errors_ = 0;
    timeout_pending_ = false;
    tx_fifo_.clear();
    tsr_busy_ = false;
    thre_pending_ = false;
    msr_deltas_ = 0;
    // mcr_ is already 0, so these are the real pins; taking them here keeps the reset itself from
    // raising a modem delta. The pins, counters_ and rbr_ keep their values.
    seen_inputs_ = effectiveInputs();
    receiver_.attach(rx_pin_);
    applyLineOutputs();
    lineSettingsChanged();
    updateInterrupt();
}

void Uart16550::setInterruptSink(std::function<void(bool)> sink) {
    irq_sink_ = std::move(sink);
    // A new sink learns the present level at once; after that it is called on changes.
    if (irq_sink_) irq_sink_(irq_out_);
}

// --- Registers ------------------------------------------------------------------------------

std::uint8_t Uart16550::read8(std::uint32_t offset) {
    switch (offset & 7) {
        case RBR:
            // While DLAB is set, offsets 0, 1 and 7 reach the divisor bytes and the clock select,
            // so reading offset 0 then takes nothing from the FIFO.
            return dlab() ? std::uint8_t(divisor_ & 0xFF) : readRbr();
        case IER:
            return dlab() ? std::uint8_t(divisor_ >> 8) : ier_;
        case IIR: {
            // Saved first, because updateInterrupt() rewrites iir_. If a higher source is reported
            // instead, THRE stays pending and shows once that source is served.
            std::uint8_t value = iir_;
            // Reading the identification while it reports THRE consumes that interrupt.
            if ((value & 0x0F) == IIR_THRE) {
                thre_pending_ = false;
                updateInterrupt();
            }
            return value;
        }
        case LCR:
            return lcr_;
        case MCR:
            return mcr_;
        case LSR: {
            std::uint8_t value = peekLsr();
            // The output already follows the state; only clearing errors can change it.
            if (lsr_errors_) {
                lsr_errors_ = 0;
                updateInterrupt();
            }
            return value;
        }
        case MSR: {
            std::uint8_t value = peekMsr();
            if (msr_deltas_) {
                msr_deltas_ = 0;
                updateInterrupt();
            }
            return value;
        }
        default:  // 7
            return dlab() ? clock_select_ : scr_;
    }
}

void Uart16550::write8(std::uint32_t offset, std::uint8_t value) {
    switch (offset & 7) {
        case THR:
            if (dlab()) {
                // Each divisor byte takes effect as it is written, so between the two writes the
                // line runs at a mixed divisor. Low 0x0C and high 0x00 give 12.
                divisor_ = std::uint16_t((divisor_ & 0xFF00) | value);
                lineSettingsChanged();
            } else {
                writeThr(value);
            }
            break;
        case IER:
            if (dlab()) {
                divisor_ = std::uint16_t((divisor_ & 0x00FF) | (value << 8));
                lineSettingsChanged();
            } else {
                writeIer(value);
            }
            break;
        case FCR:
            writeFcr(value);
            break;
        case LCR:
            writeLcr(value);
            break;
        case MCR:
            writeMcr(value);
            break;
        case LSR:
        case MSR:
            break;  // factory-test writes: no effect
        default:    // 7
            if (dlab()) {
                clock_select_ = value;
                lineSettingsChanged();
            } else {
                scr_ = value;
            }
            break;
    }
}

// Gives LSR without the side effects of a read. THRE means the transmit FIFO is empty; TEMT also
// needs the shift register idle. An error deeper in the receive FIFO shows as LSR_FIFO_ERROR
// before its own bits appear.
std::uint8_t Uart16550::peekLsr() const {
    std::uint8_t lsr = lsr_errors_;
    if (!rx_fifo_.empty()) lsr |= LSR_DATA_READY;
    if (tx_fifo_.empty()) lsr |= LSR_THRE;
    if (tx_fifo_.empty() && !tsr_busy_) lsr |= LSR_TEMT;
    if (fifo_enabled_) {
        for (std::size_t i = 0; i < rx_fifo_.size(); ++i) {
            if (rx_fifo_[i].errors != 0) {
                lsr |= LSR_FIFO_ERROR;
                break;
            }
        }
    }
    return lsr;
}

std::uint8_t Uart16550::peekMsr() const {
    std::uint8_t msr = msr_deltas_;
    if (seen_inputs_.cts) msr |= MSR_CTS;
    if (seen_inputs_.dsr) msr |= MSR_DSR;
    if (seen_inputs_.ri) msr |= MSR_RI;
    if (seen_inputs_.dcd) msr |= MSR_DCD;
    return msr;
}

std::uint8_t Uart16550::readRbr() {
    // An empty FIFO gives the last byte again and leaves the time-out alone.
    if (rx_fifo_.empty()) return rbr_;
    rbr_ = rx_fifo_.front().data;
    rx_fifo_.pop_front();
    // The next byte's errors show in LSR now that it is at the top.
    if (!rx_fifo_.empty()) lsr_errors_ |= rx_fifo_.front().errors;
    last_read_ = events_.now();
    timeout_pending_ = false;
    restartTimeout();
    updateInterrupt();
    return rbr_;
}

// On an idle, running transmitter the first byte moves straight to the shift register, so
// thre_pending_ is cleared here and raised again within the same call. A second byte waits in the
// FIFO, and THRE rises when transmitDone() starts it. A write to a full FIFO is dropped and
// counted.
void Uart16550::writeThr(std::uint8_t value) {
    thre_pending_ = false;
    if (static_cast<int>(tx_fifo_.size()) < fifoDepth()) {
        tx_fifo_.push_back(value);
    } else {
        ++counters_.lostWrites;
    }
    startTransmitter();
    updateInterrupt();
}

void Uart16550::writeIer(std::uint8_t value) {
    std::uint8_t old = ier_;
    ier_ = value & 0x0F;
    // Enabling THRE while the holding register is empty raises it at once.
    if (!(old & IER_THRE) && (ier_ & IER_THRE) && tx_fifo_.empty()) thre_pending_ = true;
    updateInterrupt();
}

void Uart16550::writeFcr(std::uint8_t value) {
    bool enable = (value & FCR_ENABLE) != 0;
    if (enable != fifo_enabled_) {
        // Switching the FIFOs on or off empties both.
        clearRxFifo();
        clearTxFifo();
        fifo_enabled_ = enable;
    }
    if (enable) {
        // The other bits are taken only while bit 0 is written as 1.
        if (value & FCR_CLEAR_RX) clearRxFifo();
        if (value & FCR_CLEAR_TX) clearTxFifo();
        static constexpr int kTriggers[4] = {1, 4, 8, 14};
        // Bits 6 and 7 pick the level: 0x81 >> 6 is 2, a trigger of 8 bytes.
        rx_trigger_ = kTriggers[value >> 6];
    } else {
        rx_trigger_ = 1;
    }
    restartTimeout();
    updateInterrupt();
}

void Uart16550::writeLcr(std::uint8_t value) {
    std::uint8_t old = lcr_;
    lcr_ = value;
    if ((old ^ value) & LCR_BREAK) applyLineOutputs();
    // The low six bits hold word length, stop bits and parity. Changing DLAB alone skips this, so
    // opening the divisor latch causes no format change.
    if ((old ^ value) & 0x3F) lineSettingsChanged();
    updateInterrupt();
}

void Uart16550::writeMcr(std::uint8_t value) {
    std::uint8_t old = mcr_;
    mcr_ = value & 0x1F;
    if ((old ^ mcr_) & MCR_LOOPBACK) {
        receiver_.attach(loopback() ? &loop_wire_ : rx_pin_);
    }
    applyLineOutputs();
    // Flipping loopback swaps the pins for MCR bits as the source of the inputs, so it can set
    // delta bits by itself.
    modemInputsChanged();
    updateInterrupt();
}

LineFormat Uart16550::computeFormat() const {
    LineFormat f;
    f.dataBits = 5 + (lcr_ & LCR_WORD_MASK);
    if (!(lcr_ & LCR_PARITY_ON)) {
        f.parity = Parity::None;
    } else if (lcr_ & LCR_STICK) {
        f.parity = (lcr_ & LCR_EVEN) ? Parity::Space : Parity::Mark;
    } else {
        f.parity = (lcr_ & LCR_EVEN) ? Parity::Even : Parity::Odd;
    }
    f.stopHalfBits = !(lcr_ & LCR_TWO_STOP) ? 2 : (f.dataBits == 5 ? 3 : 4);
    std::uint32_t select = clock_select_ >> 4;
    std::uint64_t rate = select < kClockSelectRates.size() ? kClockSelectRates[select] : kBaseRate;
    // Adding rate / 2 rounds to the nearest picosecond. With a rate of 115200 and divisor 12,
    // 12,000,000,000,000 / 115200 gives 104,166,667 ps, one bit at 9600 baud. Divisor 0 gives 0, a
    // stopped line.
    f.bitPs = divisor_ == 0 ? 0 : (kPicosPerSecond * divisor_ + rate / 2) / rate;
    return f;
}

void Uart16550::lineSettingsChanged() {
    // Comes first, as the steps below work from the new format. A frame already in the shift
    // register has its own copy and ends when first planned.
    format_ = computeFormat();
    receiver_.formatChanged();
    startTransmitter();  // a line stopped by divisor 0 may run again
    updateInterrupt();
    restartTimeout();
}

// --- Receiver -------------------------------------------------------------------------------

void Uart16550::connectRx(SerialWire* wire) {
    rx_pin_ = wire;
    // In loopback the wire is just remembered; writeMcr() attaches it when loopback ends.
    if (!loopback()) receiver_.attach(rx_pin_);
}

void Uart16550::received(const ReceivedChar& c) {
    LineFormat f = lineFormat();
    std::uint8_t errors = 0;
    if (c.parityError) errors |= LSR_PARITY;
    if (c.framingError) errors |= LSR_FRAMING;
    if (c.breakSeen) errors |= LSR_BREAK;
    if (static_cast<int>(rx_fifo_.size()) >= fifoDepth()) {
        // Nothing held is overwritten: the new character is lost.
        lsr_errors_ |= LSR_OVERRUN;
        ++counters_.overruns;
    } else {
        std::uint8_t data = c.data & std::uint8_t((1u << f.dataBits) - 1);
        rx_fifo_.push_back({data, errors});
        // LSR shows the errors of the byte at the top; those of a byte further back wait in the
        // FIFO until readRbr() brings it there.
        if (rx_fifo_.size() == 1) lsr_errors_ |= errors;
        ++counters_.bytesReceived;
    }
    last_rx_ = events_.now();
    timeout_pending_ = false;
    restartTimeout();
    updateInterrupt();
}

// Callers restart the time-out and update the interrupt. Errors already in lsr_errors_ stay until
// LSR is read.
void Uart16550::clearRxFifo() {
    rx_fifo_.clear();
    timeout_pending_ = false;
}

// Character time-out: data in the FIFO and neither a character received nor one read for four
// character times.
void Uart16550::restartTimeout() {
    // No timer runs while a time-out is pending; a read or a new character clears the flag before
    // calling this.
    LineFormat f = lineFormat();
    if (!fifo_enabled_ || rx_fifo_.empty() || !f.running() || timeout_pending_) {
        if (timeout_event_) events_.cancel(timeout_event_);
        timeout_event_ = 0;
        return;
    }
    // At 9600 baud and 10 bits a frame, this is about 4.17 ms after the later of the last arrival
    // and the last read.
    Nanos due = std::max(last_rx_, last_read_) + 4 * f.frameTime();
    // A pending time-out moves in place, ordered as if cancelled and scheduled anew.
    if (timeout_event_) timeout_event_ = events_.moveTo(timeout_event_, due);
    if (timeout_event_) return;
    timeout_event_ = events_.at(due, [this] {
        timeout_event_ = 0;
        timeoutExpired();
    });
}

void Uart16550::timeoutExpired() {
    if (!fifo_enabled_ || rx_fifo_.empty()) return;
    timeout_pending_ = true;
    updateInterrupt();
}

// --- Transmitter ----------------------------------------------------------------------------

void Uart16550::clearTxFifo() {
    // A byte already in the shift register is not touched and still goes out.
    tx_fifo_.clear();
    thre_pending_ = true;
}

// Does nothing while a frame is out, the FIFO is empty or the divisor is 0, so callers need not
// check first.
void Uart16550::startTransmitter() {
    if (tsr_busy_ || tx_fifo_.empty()) return;
    LineFormat f = lineFormat();
    if (!f.running()) return;
    Frame frame;
    frame.data = tx_fifo_.front();
    frame.format = f;
    frame.start = events_.now();
    tx_fifo_.pop_front();
    tsr_busy_ = true;
    // The FIFO emptying into the shift register raises THRE again.
    if (tx_fifo_.empty()) thre_pending_ = true;
    SerialWire& out = loopback() ? loop_wire_ : tx_wire_;
    out.send(frame);
    tx_event_ = events_.at(frame.end(), [this] {
        tx_event_ = 0;
        transmitDone();
    });
    // Every caller updates the interrupt next.
}

void Uart16550::transmitDone() {
    // Cleared first, or startTransmitter() would return at once. This runs at frame.end(), so a
    // queued byte follows with no gap.
    tsr_busy_ = false;
    ++counters_.bytesSent;
    startTransmitter();
    updateInterrupt();
}

// --- Modem lines ----------------------------------------------------------------------------

void Uart16550::setModemInputs(const ModemInputs& pins) {
    // Stopping at equal levels ends the recursion when a pin watcher sets inputs in turn, as the
    // loopback plug does.
    if (pins == input_pins_) return;
    input_pins_ = pins;
    modemInputsChanged();
    notifyPins();
    updateInterrupt();
}

void Uart16550::setCts(bool on) {
    ModemInputs p = input_pins_;
    p.cts = on;
    setModemInputs(p);
}
void Uart16550::setDsr(bool on) {
    ModemInputs p = input_pins_;
    p.dsr = on;
    setModemInputs(p);
}
void Uart16550::setRi(bool on) {
    ModemInputs p = input_pins_;
    p.ri = on;
    setModemInputs(p);
}
void Uart16550::setDcd(bool on) {
    ModemInputs p = input_pins_;
    p.dcd = on;
    setModemInputs(p);
}

ModemInputs Uart16550::effectiveInputs() const {
    if (!loopback()) return input_pins_;
    // Loopback: the inputs read the outputs.
    ModemInputs in;
    in.cts = (mcr_ & MCR_RTS) != 0;
    in.dsr = (mcr_ & MCR_DTR) != 0;
    in.ri = (mcr_ & MCR_OUT1) != 0;
    in.dcd = (mcr_ & MCR_OUT2) != 0;
    return in;
}

// Deltas add up until MSR is read: if CTS drops and comes back between two reads, MSR_DCTS is set
// although MSR_CTS reads as before.
void Uart16550::modemInputsChanged() {
    ModemInputs now = effectiveInputs();
    if (now.cts != seen_inputs_.cts) msr_deltas_ |= MSR_DCTS;
    if (now.dsr != seen_inputs_.dsr) msr_deltas_ |= MSR_DDSR;
    if (seen_inputs_.ri && !now.ri) msr_deltas_ |= MSR_TERI;  // trailing edge only
    if (now.dcd != seen_inputs_.dcd) msr_deltas_ |= MSR_DDCD;
    seen_inputs_ = now;
}

ModemOutputs Uart16550::modemOutputs() const {
    return output_pins_;
}

// Drives the pins from MCR and LCR: in loopback mode the outputs are inactive and TX is at mark.
void Uart16550::applyLineOutputs() {
    bool brk = (lcr_ & LCR_BREAK) != 0;
    // Both wires are set together, so switching loopback during a break ends it on one and begins
    // it on the other.
    tx_wire_.setBreak(brk && !loopback());
    loop_wire_.setBreak(brk && loopback());
    ModemOutputs out;
    out.dtr = !loopback() && (mcr_ & MCR_DTR);
    out.rts = !loopback() && (mcr_ & MCR_RTS);
    if (out != output_pins_) {
        output_pins_ = out;
        notifyPins();
    }
}

int Uart16550::watchPins(std::function<void()> listener) {
    int id = next_watcher_++;
    pin_watchers_.emplace(id, std::move(listener));
    return id;
}

void Uart16550::unwatchPins(int id) {
    pin_watchers_.erase(id);
}

void Uart16550::notifyPins() {
    // Listeners may add or remove watchers, which would upset a direct walk of the map. Ids are
    // collected first and looked up again, so one removed meanwhile is not called; the copy of the
    // listener keeps it alive if it removes itself while running.
    std::vector<int> ids;
    for (const auto& [id, w] : pin_watchers_) ids.push_back(id);
    for (int id : ids) {
        auto it = pin_watchers_.find(id);
        if (it != pin_watchers_.end()) {
            auto w = it->second;
            w();
        }
    }
}

// --- Interrupt ------------------------------------------------------------------------------

void Uart16550::updateInterrupt() {
    int count = static_cast<int>(rx_fifo_.size());
    int trigger = fifo_enabled_ ? rx_trigger_ : 1;
    std::uint8_t id = IIR_NONE;
    // Sources are tested from highest priority down and one is reported at a time. With a trigger
    // of 8 and 5 bytes held, received data is not reported until timeout_pending_ brings
    // IIR_TIMEOUT.
    if ((ier_ & IER_LINE_STATUS) && (lsr_errors_ & LSR_ERROR_BITS)) {
        id = IIR_LINE_STATUS;
    } else if ((ier_ & IER_RX_DATA) && count >= trigger) {
        id = IIR_RX_DATA;
    } else if ((ier_ & IER_RX_DATA) && timeout_pending_) {
        id = IIR_TIMEOUT;
    } else if ((ier_ & IER_THRE) && thre_pending_) {
        id = IIR_THRE;
    } else if ((ier_ & IER_MODEM_STATUS) && msr_deltas_) {
        id = IIR_MODEM_STATUS;
    }
    // Set even while OUT2 holds the output off, so a driver can poll IIR without taking
    // interrupts.
    iir_ = std::uint8_t(id | (fifo_enabled_ ? IIR_FIFOS_ON : 0));
    // On the card the OUT2 pin gates INTR onto the bus; in loopback the pin is inactive.
    bool out = id != IIR_NONE && (mcr_ & MCR_OUT2) && !loopback();
    // When one source takes over from another the output stays on, and the sink is not called
    // again.
    if (out != irq_out_) {
        irq_out_ = out;
        if (out) ++counters_.interruptsRaised;
        if (irq_sink_) irq_sink_(out);
    }
}

}  // namespace zan::sim
