// Register offsets and bits of the parallel port, and the one-byte accessors every routine uses.
#ifndef ZAN_PARALLEL_PARALLEL_REGISTERS_H
#define ZAN_PARALLEL_PARALLEL_REGISTERS_H

#include "platform/platform.h"

// Offsets from PortBase.
enum {
    LPT_DATA = 0,
    LPT_STATUS = 1,
    LPT_CONTROL = 2,
    LPT_ECR = 0x402  // extended control, written only
};

// Status register. STATUS_BUSY reads 1 while the Busy line is low.
enum {
    STATUS_BUSY = 0x80,
    STATUS_NACK = 0x40,
    STATUS_PERROR = 0x20,
    STATUS_SELECT = 0x10,
    STATUS_NFAULT = 0x08
};

// Control register. Strobe, AutoFd and SelectIn drive their lines low when set; Init drives its
// line high. CONTROL_KEEP is the one bit the handshakes carry over from the value read.
enum {
    CONTROL_STROBE = 0x01,
    CONTROL_AUTOFD = 0x02,
    CONTROL_INIT = 0x04,
    CONTROL_SELECTIN = 0x08,
    CONTROL_IRQ_ENABLE = 0x10,
    CONTROL_DIRECTION = 0x20,  // 1 = the data lines are inputs
    CONTROL_KEEP = 0x40,
    CONTROL_LINES = 0x0F  // Strobe, AutoFd, Init and SelectIn: the four handshake lines
};

// The control value with the given bits cleared.
inline BYTE Control_Clear(BYTE control, BYTE bits) {
    return (BYTE)(control & ~bits);
}

// Extended control: mode in bits 7..5, error and service interrupts kept off.
enum { ECR_STANDARD = 0x14, ECR_BYTE = 0x34 };

// IEEE 1284 extensibility bytes.
enum {
    EXT_NIBBLE = 0x00,
    EXT_NIBBLE_ID = 0x04,
    EXT_ECP = 0x10,
    EXT_ECP_ID = 0x14,
    EXT_ID_FLAG = 0x04
};

// ECP command byte: bit 7 set makes it a channel address.
enum { ECP_CHANNEL_COMMAND = 0x80 };

// A port whose window could not be translated or mapped has base 0: its registers are never
// touched. Reads give what floating lines would (all ones) and writes go nowhere.
inline BYTE LptRead(DWORD base, DWORD offset) {
    return base != 0 ? PortRead8(base + offset) : (BYTE)0xFF;
}
inline void LptWrite(DWORD base, DWORD offset, BYTE value) {
    if (base != 0) PortWrite8(base + offset, value);
}

#endif  // ZAN_PARALLEL_PARALLEL_REGISTERS_H
