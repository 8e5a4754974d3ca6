// The line settings a host terminal carries (termios) and a COM port's DCB, in the terms both
// share: rate, data bits, parity, stop bits and RTS/CTS handshake.
//
// A pseudo-terminal shows only part of what a program sets on it: Linux keeps the rate, the stop
// bits and CRTSCTS, but always reports 8 data bits without parity. So a change is applied to
// the port only for the fields that the terminal shows changing; everything else keeps what the
// port had.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

// The platform's DCB, as an application sees it.
#include <windows.h>

namespace zan::tools {

struct TerminalLine {
    std::optional<std::uint32_t> baud;  // nothing for B0 (hang up) or a rate without a number
    int dataBits = 8;                   // 5..8
    int parity = NOPARITY;              // DCB parity code
    int stopBits = ONESTOPBIT;          // DCB stop-bit code (a terminal has 1 or 2 only)
    bool rtsCts = false;

    bool operator==(const TerminalLine&) const = default;
};

TerminalLine terminalLineOf(const termios& t);
TerminalLine terminalLineOf(const DCB& dcb);
// Sets rate, size, parity, stop bits and CRTSCTS in t; every other flag stays.
void applyToTermios(const TerminalLine& line, termios& t);
// Changes in dcb exactly the fields in which `after` differs from `before`. RTS/CTS on sets
// fOutxCtsFlow and RTS handshake (fRtsControl 2); off clears fOutxCtsFlow and holds RTS on
// (fRtsControl 1). Gives true when dcb changed.
bool patchDcb(DCB& dcb, const TerminalLine& before, const TerminalLine& after);

// "115200 8N1", "9600 7E2 RTS/CTS"
std::string describe(const DCB& dcb);

// termios speed constants and their rates.
std::optional<std::uint32_t> baudOfSpeed(speed_t speed);
std::optional<speed_t> speedOfBaud(std::uint32_t baud);

}  // namespace zan::tools
