// The words of the Telnet COM-PORT-OPTION (RFC 2217) and the few of Telnet itself it needs, as
// the RFC numbers them. Everything that reads or writes the option takes its codes from here.
#pragma once

#include <cstdint>

namespace zan::tools::rfc2217 {

// Telnet's command bytes.
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
// The options the server takes part in.
constexpr std::uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers with the code + kServerOffset.
enum Command : std::uint8_t {
    kSignature = 0,
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr std::uint8_t kServerOffset = 100;

// A value of 0 to SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE asks what is in force.
constexpr std::uint8_t kQuery = 0;
// SET-DATASIZE: the bits of a character.
constexpr std::uint8_t kDataSizeMin = 5, kDataSizeMax = 8;
// SET-PARITY.
enum Parity : std::uint8_t {
    kParityNone = 1,
    kParityOdd = 2,
    kParityEven = 3,
    kParityMark = 4,
    kParitySpace = 5,
};
// SET-STOPSIZE.
enum StopSize : std::uint8_t {
    kStopOne = 1,
    kStopTwo = 2,
    kStopOneAndHalf = 3,
};

// SET-CONTROL values.
enum Control : std::uint8_t {
    kFlowQuery = 0,  // outbound flow control
    kFlowNone = 1,
    kFlowXonXoff = 2,
    kFlowHardware = 3,
    kBreakQuery = 4,
    kBreakOn = 5,
    kBreakOff = 6,
    kDtrQuery = 7,
    kDtrOn = 8,
    kDtrOff = 9,
    kRtsQuery = 10,
    kRtsOn = 11,
    kRtsOff = 12,
    kInboundQuery = 13,  // inbound flow control
    kInboundNone = 14,
    kInboundXonXoff = 15,
    kInboundHardware = 16,
    kFlowDcd = 17,
    kFlowDtr = 18,
    kFlowDsr = 19,
};

// NOTIFY-LINESTATE bits, and the mask of SET-LINESTATE-MASK.
enum LineState : std::uint8_t {
    kLineDataReady = 0x01,
    kLineOverrun = 0x02,
    kLineParity = 0x04,
    kLineFraming = 0x08,
    kLineBreak = 0x10,
    kLineHoldingEmpty = 0x20,
    kLineShiftEmpty = 0x40,
    kLineTimeout = 0x80,
};

// NOTIFY-MODEMSTATE bits, and the mask of SET-MODEMSTATE-MASK: four lines and their changes.
enum ModemState : std::uint8_t {
    kModemDeltaCts = 0x01,
    kModemDeltaDsr = 0x02,
    kModemRingEnded = 0x04,  // the trailing edge of a ring
    kModemDeltaCd = 0x08,
    kModemCts = 0x10,
    kModemDsr = 0x20,
    kModemRing = 0x40,
    kModemCd = 0x80,
};
constexpr std::uint8_t kModemChanges = 0x0F;
constexpr std::uint8_t kEveryModemState = 0xFF;

// PURGE-DATA values.
enum Purge : std::uint8_t {
    kPurgeReceive = 1,
    kPurgeTransmit = 2,
    kPurgeBoth = 3,
};

}  // namespace zan::tools::rfc2217
