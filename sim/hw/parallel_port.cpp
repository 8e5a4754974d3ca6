/*
 * Turns register accesses into line levels on a cable and back. A write stores its byte and works
 * out the host's lines again; if they differ, observers are told first and the attached peripheral
 * second, and the peripheral answers through drive(). Status and data reads first give the
 * peripheral a chance to update its lines, then report the levels held by the cable.
 */
#include "sim/hw/parallel_port.h"

namespace zan::sim {

void ParallelCable::drive(const PeripheralLines& lines) {
    // Driving the same levels again is not a change, so observers do not see repeats.
    if (lines == peripheral_) return;
    peripheral_ = lines;
    notify();
}

void ParallelCable::setHost(const HostLines& lines) {
    host_ = lines;
    notify();
}

void ParallelCable::notify() {
    // Observers must not be added or removed from within linesChanged, as that would alter the
    // list during this loop.
    for (ParallelLineObserver* observer : observers_) {
        observer->linesChanged(events_.now(), host_, peripheral_);
    }
}

// The extended control register lives 0x400 above the base, in a window of its own so the port
// claims nothing in between.
class ParallelPortModel::HighWindow : public IoDevice {
  public:
    explicit HighWindow(ParallelPortModel& port) : port_(port) {}
    std::uint8_t read8(std::uint32_t offset) override {
        return port_.read8(kHighWindowOffset + offset);
    }
    void write8(std::uint32_t offset, std::uint8_t value) override {
        port_.write8(kHighWindowOffset + offset, value);
    }

  private:
    ParallelPortModel& port_;
};

ParallelPortModel::ParallelPortModel(EventQueue& events)
    : ParallelCable(events), high_(std::make_unique<HighWindow>(*this)) {
    updateHostLines();
}

ParallelPortModel::~ParallelPortModel() {
    if (peripheral_) peripheral_->disconnect();
}

void ParallelPortModel::mapIo(IoBus& bus, std::uint32_t base) {
    bus.mapIo(base, kWindowLength, *this);
    // A base of 0x378 claims 0x378 to 0x37F and 0x778 to 0x77F. HighWindow adds 0x400 back, so its
    // offset 2 reaches kExtendedControl.
    bus.mapIo(base + kHighWindowOffset, kWindowLength, *high_);
}

void ParallelPortModel::mapMemory(IoBus& bus, std::uint32_t base) {
    bus.mapMemory(base, kMemoryWindowLength, *this);
}

void ParallelPortModel::attach(std::shared_ptr<ParallelPeripheral> peripheral) {
    if (peripheral_) peripheral_->disconnect();
    peripheral_ = std::move(peripheral);
    // Clears the levels left by the previous peripheral. It must come before connect, or it would
    // wipe out what the new one drives there.
    drive(PeripheralLines{});  // an open cable until the peripheral drives its lines
    if (peripheral_) peripheral_->connect(*this);
}

void ParallelPortModel::sample() {
    if (peripheral_) peripheral_->sampling();
}

// Does not call sampling, unlike a read through read8. An open cable has Busy high, so bit 7 is 0
// and the result is 0x7F.
std::uint8_t ParallelPortModel::statusRegister() const {
    const PeripheralLines& p = peripheralLines();
    std::uint8_t value = kStatusReserved;
    if (!p.busy) value |= 0x80;
    if (p.nAck) value |= 0x40;
    if (p.pError) value |= 0x20;
    if (p.select) value |= 0x10;
    if (p.nFault) value |= 0x08;
    return value;
}

std::uint8_t ParallelPortModel::read8(std::uint32_t offset) {
    switch (offset) {
        case kData:
            sample();
            return hostLines().dataOut ? data_ : peripheralLines().data;
        case kStatus:
            sample();
            return statusRegister();
        case kControl:
            return control_;
        case kExtendedControl:
            return ecr_;
        default:
            return 0xFF;
    }
}

void ParallelPortModel::write8(std::uint32_t offset, std::uint8_t value) {
    switch (offset) {
        case kData:
            data_ = value;
            break;
        case kControl:
            control_ = value;
            break;
        case kExtendedControl:
            ecr_ = value;
            break;
        default:
            return;  // status and unused offsets are read only
    }
    updateHostLines();
}

void ParallelPortModel::updateHostLines() {
    HostLines lines;
    lines.nStrobe = (control_ & 0x01) == 0;
    lines.nAutoFd = (control_ & 0x02) == 0;
    lines.nInit = (control_ & 0x04) != 0;
    lines.nSelectIn = (control_ & 0x08) == 0;
    // Control 0x2C turns the data lines round with an extended control value of 0x35 (mode bits
    // 0x20), but not with the reset value 0x15 (mode bits 0).
    bool reverse = (control_ & kControlDirection) != 0 && (ecr_ & kEcrModeMask) == kEcrByteMode;
    lines.dataOut = !reverse;
    lines.data = data_;
    // This must be a copy, because setHost overwrites the lines that hostLines() refers to and the
    // peripheral needs the old levels to detect edges.
    HostLines before = hostLines();
    if (lines == before) return;
    setHost(lines);
    if (peripheral_) peripheral_->hostChanged(before, lines);
}

}  // namespace zan::sim
