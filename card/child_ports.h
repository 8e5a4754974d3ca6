// Child port registration: which COM numbers are in use, the process-wide numbering tables, and
// the registry key and activation of each port of a card.
#ifndef ZAN_CARD_CHILD_PORTS_H
#define ZAN_CARD_CHILD_PORTS_H

#include "card/card_context.h"
#include "platform/platform.h"

enum {
    CHILD_SLOT_COUNT = 20,           // port key numbers 1..20, serial and parallel alike
    CHILD_PARALLEL_SLOT_COUNT = 10,  // a parallel port looks only at the first ten
    CHILD_PARALLEL_FALLBACK_SLOT = 10,
    ZAN_INDEX_COUNT = 52,
    COM_NUMBER_COUNT = 10,         // COM0: .. COM9:
    ACTIVE_NAME_CHARS = 50,        // name buffer of the active-device enumeration
    ACTIVE_DEVICE_NAME_CHARS = 64  // buffer for an active device's "Name"
};

const DWORD NO_COM_NUMBER = 0xFFFFFFFFu;
const DWORD NO_ZAN_INDEX = 0xFFFFFFFFu;
const DWORD NO_CHILD_SLOT = 0xFFFFFFFFu;

// Process-wide, shared by every ZAN_Init; start clear and are never cleared. 0 free, 1 taken.
extern DWORD ChildSlots[CHILD_SLOT_COUNT];
extern BYTE ZanIndexTable[ZAN_INDEX_COUNT];

// 1 when the first five characters read COMn: (COM in either case, n a decimal digit), with the
// digit in *number; else 0.
int ParseComName(const WCHAR* text, DWORD* number);
// The first free of 1..9, then 0; NO_COM_NUMBER when all ten are marked.
DWORD PickComNumber(const BYTE* usedComNumbers);
// The first free index, marked taken; NO_ZAN_INDEX when all are taken.
DWORD TakeZanIndex(void);

// Clears usedComNumbers (COM_NUMBER_COUNT marks) and marks the number of every active device
// whose "Name" is a COM name.
void ScanActiveDevices(BYTE* usedComNumbers);

// Registers and activates the card's serial ports (PCI serial and ISA bridge modes). 0 when a
// port key could not be written: ZAN_Init then fails. A port that cannot be activated ends the
// loop with 1.
int RegisterSerialPorts(CardContext* card, BYTE* usedComNumbers);
// Registers and activates the card's parallel ports. 0 when a key could not be written or a port
// could not be activated.
int RegisterParallelPorts(CardContext* card);

#endif  // ZAN_CARD_CHILD_PORTS_H
