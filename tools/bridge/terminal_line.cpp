/*
 * Translates line settings between termios, DCB and the neutral TerminalLine, with one table
 * serving both directions of the rate lookup. Both readers fill a TerminalLine, falling back to a
 * default for a value it cannot hold, so two snapshots can be compared field by field. A
 * terminal's change reaches a port through two such snapshots and patchDcb, while applyToTermios
 * goes the other way and overwrites the shared fields. The functions keep no state between calls.
 */
#include "tools/bridge/terminal_line.h"

#include <cstring>
#include <utility>

namespace zan::tools {

namespace {

// A speed_t constant need not equal its rate in number, hence the pairs. B0 has no entry, so it
// yields no rate.
const std::pair<speed_t, std::uint32_t> kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

int dataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

tcflag_t sizeFlag(int dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

}  // namespace

std::optional<std::uint32_t> baudOfSpeed(speed_t speed) {
    for (const auto& [s, baud] : kSpeeds) {
        if (s == speed) return baud;
    }
    return std::nullopt;
}

std::optional<speed_t> speedOfBaud(std::uint32_t baud) {
    for (const auto& [s, b] : kSpeeds) {
        if (b == baud) return s;
    }
    return std::nullopt;
}

TerminalLine terminalLineOf(const termios& t) {
    TerminalLine line;
    // Only the output speed is read; a different input speed goes unseen.
    line.baud = baudOfSpeed(cfgetospeed(&t));
    line.dataBits = dataBitsOf(t.c_cflag);
    if (t.c_cflag & PARENB) {
        bool odd = (t.c_cflag & PARODD) != 0;
        // CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark), without it
        // always 0 (space).
        if (t.c_cflag & CMSPAR) {
            line.parity = odd ? MARKPARITY : SPACEPARITY;
        } else {
            line.parity = odd ? ODDPARITY : EVENPARITY;
        }
    }
    line.stopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    line.rtsCts = (t.c_cflag & CRTSCTS) != 0;
    return line;
}

TerminalLine terminalLineOf(const DCB& dcb) {
    TerminalLine line;
    line.baud = dcb.BaudRate;
    // Sizes outside 5 to 8 read as 8, so a ByteSize of 4 or 16 gives 8.
    line.dataBits = dcb.ByteSize >= 5 && dcb.ByteSize <= 8 ? dcb.ByteSize : 8;
    line.parity = dcb.Parity <= SPACEPARITY ? int(dcb.Parity) : int(NOPARITY);
    line.stopBits = dcb.StopBits <= TWOSTOPBITS ? int(dcb.StopBits) : int(ONESTOPBIT);
    // Both halves are needed: CTS flow control with RTS merely held on does not count as the
    // handshake.
    line.rtsCts = dcb.fOutxCtsFlow && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    return line;
}

void applyToTermios(const TerminalLine& line, termios& t) {
    if (line.baud) {
        // A rate without a constant, such as 31250, leaves both speeds in t as they were.
        if (auto speed = speedOfBaud(*line.baud)) {
            cfsetospeed(&t, *speed);
            cfsetispeed(&t, *speed);
        }
    }
    // Cleared first because CSIZE is a field of several bits: or-ing CS7 into a leftover CS8 would
    // still read as CS8.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= sizeFlag(line.dataBits);
    switch (line.parity) {
        case ODDPARITY:
            t.c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t.c_cflag |= PARENB;
            break;
        case MARKPARITY:
            t.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case SPACEPARITY:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    // 1.5 stop bits also become CSTOPB, so they read back as TWOSTOPBITS.
    if (line.stopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    if (line.rtsCts) t.c_cflag |= CRTSCTS;
}

bool patchDcb(DCB& dcb, const TerminalLine& before, const TerminalLine& after) {
    DCB old = dcb;
    // With 9600 8N1 before and 19200 8N1 after, a port at 9600 7E1 gets the new rate and keeps
    // 7E1. A rate that vanished (B0) changes nothing.
    if (after.baud && after.baud != before.baud) dcb.BaudRate = *after.baud;
    if (after.dataBits != before.dataBits) dcb.ByteSize = static_cast<BYTE>(after.dataBits);
    if (after.parity != before.parity) {
        dcb.Parity = static_cast<BYTE>(after.parity);
        dcb.fParity = after.parity != NOPARITY;
    }
    if (after.stopBits != before.stopBits) dcb.StopBits = static_cast<BYTE>(after.stopBits);
    if (after.rtsCts != before.rtsCts) {
        dcb.fOutxCtsFlow = after.rtsCts;
        dcb.fRtsControl = after.rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    }
    // Compares contents, so a field rewritten with the value it already had does not count as a
    // change.
    return std::memcmp(&old, &dcb, sizeof dcb) != 0;
}

std::string describe(const DCB& dcb) {
    // Indexed by the DCB parity code: 0 is N, 1 is O, 2 is E, 3 is M and 4 is S.
    static const char parity[] = "NOEMS";
    std::string text = std::to_string(dcb.BaudRate) + " " + std::to_string(dcb.ByteSize) +
                       (dcb.Parity <= SPACEPARITY ? parity[dcb.Parity] : '?');
    text += dcb.StopBits == ONESTOPBIT ? "1" : dcb.StopBits == ONE5STOPBITS ? "1.5" : "2";
    if (dcb.fOutxCtsFlow) text += " RTS/CTS";
    if (dcb.fOutX || dcb.fInX) text += " XON/XOFF";
    return text;
}

}  // namespace zan::tools
