// The card's record, one per ZAN_Init, never freed. The serial ports find their UART bases and
// enter themselves and their interrupt handlers into its tables; the interrupt thread runs on
// it.
#ifndef ZAN_CARD_CARD_CONTEXT_H
#define ZAN_CARD_CARD_CONTEXT_H

#include "platform/platform.h"

struct SerialPort;  // the serial port's record; the card only passes it on

enum { CARD_MAX_SERIAL = 4, CARD_MAX_PARALLEL = 2, CARD_BASE_TEXT_CHARS = 5 };

// What the card's interrupt thread calls for a port with an interrupt pending, with the port's
// status byte. The serial port installs it beside its SerialPorts entry, so the card knows
// nothing of the handlers behind it.
typedef void (*PortInterruptHandler)(SerialPort* port, BYTE status);

struct CardContext {
    DWORD ParallelCount;
    DWORD CardOpenCount;                 // open handles across the card's serial ports
    DWORD PciPortBase[CARD_MAX_SERIAL];  // by PortIndex, PCI serial mode; only [0] is filled
    DWORD IsaPortBase[CARD_MAX_SERIAL];  // by PortIndex, ISA bridge mode
    WCHAR ParallelBaseText[CARD_BASE_TEXT_CHARS];
    WCHAR IsaBaseText[CARD_MAX_SERIAL][CARD_BASE_TEXT_CHARS];
    DWORD CardIoBase;  // the one UART's base in PCI serial mode
    DWORD ParallelBase;
    DWORD IsaBaseValue[CARD_MAX_SERIAL];
    DWORD IoBaseValue;
    DWORD SubVendorID;
    DWORD SysIntr;
    DWORD SubSystemID;
    DWORD Irq;  // only the low 8 bits are used
    DWORD SerialCount;
    SerialPort* SerialPorts[CARD_MAX_SERIAL];  // by PortIndex; null until that COM_Init ran
    HANDLE SerialDevices[CARD_MAX_SERIAL];     // by place in the registration loop
    HANDLE ParallelDevices[CARD_MAX_PARALLEL];
    DWORD AttachedSerialCount;  // the next port's PortIndex
    HANDLE PciIntrEvent;
    HANDLE PciIntrThread;
    HANDLE PciIsrHandle;
    HANDLE IsaIntrEvent;
    HANDLE IsaIntrThread;
    HANDLE IsaIsrHandle;
    // This driver's own additions.
    LockRecord DispatchLock;  // made by ZAN_Init; held by each poll pass and by COM_Deinit
                              // emptying its SerialPorts entry; taken before any port lock
    DWORD DetachedMask;       // positions emptied that way; the poll goes on past them
    PortInterruptHandler PortHandlers[CARD_MAX_SERIAL];  // by PortIndex, beside SerialPorts
};

// Identity values that select the card's mode.
const DWORD CARD_SUBVENDOR = 0xA000;
const DWORD CARD_SUBSYSTEM_PCI_SERIAL = 0x1000;
const DWORD CARD_SUBSYSTEM_PCI_PARALLEL = 0x2000;
const DWORD CARD_SUBSYSTEM_ISA_STEP = 0x3000;     // ISA bridge: SubSystemID / 0x3000 == 1
const DWORD CARD_SUBSYSTEM_COUNTS_STEP = 0x3004;  // port counts decoded: SubSystemID / 0x3004 == 1

// The card mode is never stored; every user applies these tests to the identity values.
inline int CardIsPciSerial(const CardContext* card) {
    return card->SubSystemID == CARD_SUBSYSTEM_PCI_SERIAL && card->SubVendorID == CARD_SUBVENDOR;
}
inline int CardIsPciParallel(const CardContext* card) {
    return card->SubSystemID == CARD_SUBSYSTEM_PCI_PARALLEL && card->SubVendorID == CARD_SUBVENDOR;
}
inline int CardIsIsaBridge(const CardContext* card) {
    return card->SubSystemID / CARD_SUBSYSTEM_ISA_STEP == 1 && card->SubVendorID == CARD_SUBVENDOR;
}

#endif  // ZAN_CARD_CARD_CONTEXT_H
