// A PC parallel port with an ECP-style extended control register, at register level, and the
// cable to the peripheral.
//
// Registers: data (base + 0), status (+ 1, read only), control (+ 2) and the extended control
// register (+ 0x402). The status register shows the peripheral's lines with Busy inverted; the
// control register drives nStrobe, nAutoFd and nSelectIn inverted and nInit as written. The data
// lines turn into inputs only while the control register's direction bit is set and the extended
// control register selects byte (bidirectional) mode; standard mode ignores the direction bit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/clock.h"
#include "sim/io_bus.h"

namespace zan::sim {

// Levels of the lines the host drives (true = high).
struct HostLines {
    bool nStrobe = true;
    bool nAutoFd = true;
    bool nInit = true;
    bool nSelectIn = false;
    bool dataOut = true;  // the host drives the data lines
    std::uint8_t data = 0;

    bool operator==(const HostLines&) const = default;
};

// Levels of the lines the peripheral drives. With nothing attached every line floats high.
struct PeripheralLines {
    bool busy = true;
    bool nAck = true;
    bool pError = true;
    bool select = true;
    bool nFault = true;
    std::uint8_t data = 0xFF;  // seen by the host only while its data lines are inputs

    bool operator==(const PeripheralLines&) const = default;
};

class ParallelCable;

// What hangs on the cable. The port calls it after every change of the host's lines; the
// peripheral answers by driving its lines through the cable, at once or from device events.
class ParallelPeripheral {
  public:
    virtual ~ParallelPeripheral() = default;
    virtual void connect(ParallelCable& cable) = 0;
    virtual void disconnect() = 0;
    virtual void hostChanged(const HostLines& before, const HostLines& now) = 0;
    // Called before the host samples the peripheral's lines (a status or data read).
    virtual void sampling() {}
};

// Anything that wants to see the lines change (a VCD trace).
class ParallelLineObserver {
  public:
    virtual ~ParallelLineObserver() = default;
    virtual void linesChanged(Nanos at, const HostLines& host,
                              const PeripheralLines& peripheral) = 0;
};

// The cable between the port and the peripheral: both sides' line levels.
class ParallelCable {
  public:
    explicit ParallelCable(EventQueue& events) : events_(events) {}
    EventQueue& events() { return events_; }
    const HostLines& hostLines() const { return host_; }
    const PeripheralLines& peripheralLines() const { return peripheral_; }
    void drive(const PeripheralLines& lines);
    void addObserver(ParallelLineObserver& observer) { observers_.push_back(&observer); }
    void removeObserver(ParallelLineObserver& observer) { std::erase(observers_, &observer); }

  protected:
    void setHost(const HostLines& lines);
    void notify();

  private:
    EventQueue& events_;
    HostLines host_;
    PeripheralLines peripheral_;
    std::vector<ParallelLineObserver*> observers_;
};

class ParallelPortModel : public IoDevice, public ParallelCable {
  public:
    static constexpr std::uint32_t kData = 0;
    static constexpr std::uint32_t kStatus = 1;
    static constexpr std::uint32_t kControl = 2;
    static constexpr std::uint32_t kExtendedControl = 0x402;
    static constexpr std::uint32_t kWindowLength = 8;            // base .. base + 7
    static constexpr std::uint32_t kHighWindowOffset = 0x400;    // base + 0x400 .. + 0x407
    static constexpr std::uint32_t kMemoryWindowLength = 0x408;  // one window in memory space

    static constexpr std::uint8_t kControlDirection = 0x20;
    static constexpr std::uint8_t kEcrModeMask = 0xE0;
    static constexpr std::uint8_t kEcrByteMode = 0x20;
    static constexpr std::uint8_t kEcrReset = 0x15;
    static constexpr std::uint8_t kControlReset = 0x0C;    // nInit high, nSelectIn low
    static constexpr std::uint8_t kStatusReserved = 0x07;  // bits 2..0 read 1

    explicit ParallelPortModel(EventQueue& events);
    ~ParallelPortModel() override;

    std::uint8_t read8(std::uint32_t offset) override;
    void write8(std::uint32_t offset, std::uint8_t value) override;

    // Port space: the register window at base and the extended control window at base + 0x400.
    void mapIo(IoBus& bus, std::uint32_t base);
    // Memory space: one window from base that covers the extended control register too.
    void mapMemory(IoBus& bus, std::uint32_t base);

    // Null leaves the cable open: every status line floats high.
    void attach(std::shared_ptr<ParallelPeripheral> peripheral);
    ParallelPeripheral* attached() const { return peripheral_.get(); }

    std::uint8_t control() const { return control_; }
    std::uint8_t extendedControl() const { return ecr_; }
    std::uint8_t statusRegister() const;

  private:
    class HighWindow;
    void updateHostLines();
    void sample();

    std::uint8_t data_ = 0;
    std::uint8_t control_ = kControlReset;
    std::uint8_t ecr_ = kEcrReset;
    std::shared_ptr<ParallelPeripheral> peripheral_;
    std::unique_ptr<HighWindow> high_;
};

}  // namespace zan::sim
