/*
 * Gives a card's serial and parallel ports their numbers, writes a registry key for each and
 * activates it as a child device that receives the card's address. A scan of the active devices
 * first fills the caller's table of used COM numbers; serial registration then takes numbers from
 * that table and marks them. Key numbers come from one slot table shared by both kinds of port.
 * The card's identity, bases and port counts must be in place before either registration runs. No
 * lock is taken here around the shared tables.
 */
#include "card/child_ports.h"

#include "card/card_names.h"
#include "card/reg_value_table.h"

// Nonzero means taken. Slot s stands for key number s + 1, and a serial and a parallel port never
// get the same free slot because both search this table.
DWORD ChildSlots[CHILD_SLOT_COUNT];
BYTE ZanIndexTable[ZAN_INDEX_COUNT];

enum { PORT_TEXT_CHARS = 64 };  // room for the longest friendly name and key path

// ---------------------------------------------------------------------------------------------
// COM numbers and the numbering tables
// ---------------------------------------------------------------------------------------------

static int IsLetter(WCHAR c, WCHAR upper) {
    // Pass upper as a capital: for L'C' the second test works out as 'C' - 'A' + 'a' = 'c'.
    return c == upper || c == upper - L'A' + L'a';
}

// Accepts COM in either case, exactly one digit, then a colon: "com3:" gives 3, while "COM10:"
// fails because its fifth character is '0'. Text after the colon is not looked at, and *number is
// left alone on failure.
int ParseComName(const WCHAR* text, DWORD* number) {
    if (text == 0) return 0;
    // Each test fails on the terminator, so a short text is never read past its end.
    if (!IsLetter(text[0], L'C') || !IsLetter(text[1], L'O') || !IsLetter(text[2], L'M')) return 0;
    if (text[3] < L'0' || text[3] > L'9' || text[4] != L':') return 0;
    *number = static_cast<DWORD>(text[3] - L'0');
    return 1;
}

// Only looks; the caller must mark the number it uses, or the next call returns the same one.
DWORD PickComNumber(const BYTE* usedComNumbers) {
    for (DWORD n = 1; n < COM_NUMBER_COUNT; ++n) {
        if (!usedComNumbers[n]) return n;
    }
    // Number 0 is the last resort, given out only when every number from 1 up is in use.
    return usedComNumbers[0] ? NO_COM_NUMBER : 0;
}

DWORD TakeZanIndex(void) {
    for (DWORD i = 0; i < ZAN_INDEX_COUNT; ++i) {
        if (!ZanIndexTable[i]) {
            ZanIndexTable[i] = 1;
            return i;
        }
    }
    return NO_ZAN_INDEX;
}

// The first free slot below limit, marked taken; NO_CHILD_SLOT when all are taken.
static DWORD TakeChildSlot(DWORD limit) {
    // The limit lets parallel ports stay within the low slots while serial ports search the whole
    // table.
    for (DWORD s = 0; s < limit; ++s) {
        if (!ChildSlots[s]) {
            ChildSlots[s] = 1;
            return s;
        }
    }
    return NO_CHILD_SLOT;
}

// ---------------------------------------------------------------------------------------------
// Active-device scan
// ---------------------------------------------------------------------------------------------

static void MarkComNumberOf(const WCHAR* activeKeyPath, BYTE* usedComNumbers) {
    REGKEY key = 0;
    if (KeyOpen(activeKeyPath, &key) != ERROR_SUCCESS) return;
    WCHAR name[ACTIVE_DEVICE_NAME_CHARS];
    MemFill(name, 0, sizeof(name));
    // One character is held back, so the text read is always terminated.
    DWORD size = sizeof(name) - sizeof(WCHAR);
    DWORD type = 0;
    DWORD number = 0;
    if (KeyQueryValue(key, ACTIVE_VALUE_NAME, &type, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS &&
        ParseComName(name, &number)) {
        // In bounds for ten entries or more, since ParseComName yields only 0 to 9.
        usedComNumbers[number] = 1;
    }
    KeyClose(key);
}

// Clears the table first, so if the active list cannot be opened every COM number counts as free.
void ScanActiveDevices(BYTE* usedComNumbers) {
    MemFill(usedComNumbers, 0, COM_NUMBER_COUNT);
    REGKEY active = 0;
    if (KeyOpen(ACTIVE_DEVICES_KEY, &active) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        WCHAR name[ACTIVE_NAME_CHARS];
        // Goes in as the buffer's room and comes back as the name's length, so it must be set
        // again on each round.
        DWORD length = ACTIVE_NAME_CHARS;
        LONG result = KeyEnumSubkey(active, index, name, &length);
        if (result == ERROR_MORE_DATA) continue;  // longer than the buffer: not a device of ours
        if (result != ERROR_SUCCESS) break;       // 259 past the last one, or a broken key
        // Keeps the terminator written next inside the buffer.
        if (length >= ACTIVE_NAME_CHARS) continue;
        name[length] = 0;
        // The key text's size already counts its terminator, so prefix, longest name and final
        // zero all fit.
        WCHAR path[ACTIVE_NAME_CHARS + sizeof(ACTIVE_DEVICES_KEY) / sizeof(WCHAR)];
        if (TextFormatN(path, sizeof(path) / sizeof(WCHAR), L"%s%s", ACTIVE_DEVICES_KEY, name) <
            0) {
            continue;
        }
        MarkComNumberOf(path, usedComNumbers);
    }
    KeyClose(active);
}

// ---------------------------------------------------------------------------------------------
// Port registration
// ---------------------------------------------------------------------------------------------

static DWORD Smaller(DWORD a, DWORD b) {
    return a < b ? a : b;
}

static DWORD ClientWord(CardContext* card) {
    return reinterpret_cast<DWORD>(card);
}

static void* Writable(const WCHAR* text) {
    return const_cast<WCHAR*>(text);
}

static DWORD IsaPortBaseFor(const CardContext* card, DWORD place) {
    static const WCHAR* const messages[CARD_MAX_SERIAL] = {
        MSG_ISA_PORT_BASE_0, MSG_ISA_PORT_BASE_1, MSG_ISA_PORT_BASE_2, MSG_ISA_PORT_BASE_3};
    DWORD k = place < CARD_MAX_SERIAL - 1 ? place : CARD_MAX_SERIAL - 1;
    DWORD base = card->IsaBaseValue[k];
    DebugOut(messages[k], base);
    return base;
}

// Returns 0 only when a port's key cannot be written, which makes ZAN_Init fail. Running out of
// slots or ZAN indexes, or a failed activation, ends the loop with 1, so ZAN_Init still hooks the
// interrupt for the ports already up.
int RegisterSerialPorts(CardContext* card, BYTE* usedComNumbers) {
    int isa = CardIsIsaBridge(card);
    DWORD count = Smaller(card->SerialCount, CARD_MAX_SERIAL);
    for (DWORD j = 0; j < count; ++j) {
        DWORD base = isa ? IsaPortBaseFor(card, j) : card->CardIoBase;

        DWORD slot = TakeChildSlot(CHILD_SLOT_COUNT);
        if (slot == NO_CHILD_SLOT) {
            DebugOut(MSG_NO_CHILD_SLOT, j);
            return 1;
        }

        const WCHAR* nameStart =
            card->SerialCount == 1 ? SERIAL_NAME_ONE_PORT : SERIAL_NAME_SEVERAL_PORTS;
        WCHAR friendlyName[PORT_TEXT_CHARS];
        // Compared by address further down, so it must point at the shared constants and not at a
        // copy of their text.
        const WCHAR* prefix = PORT_PREFIX_COM;
        DWORD deviceArrayIndex = 0;
        DWORD comNumber = PickComNumber(usedComNumbers);
        if (comNumber != NO_COM_NUMBER) {
            // The scan is not repeated between ports, so this mark is what makes the next port
            // pick another number.
            usedComNumbers[comNumber] = 1;
            deviceArrayIndex = comNumber;
            // Slot 0 with COM3 on a one-port card gives "Pci to HSU1Serial PORT 1(COM3)".
            TextFormatN(friendlyName, PORT_TEXT_CHARS, L"%s%u(COM%u)", nameStart, slot + 1,
                        comNumber);
        } else {
            DWORD zanIndex = TakeZanIndex();
            if (zanIndex == NO_ZAN_INDEX) {
                ChildSlots[slot] = 0;  // no key was written under it
                DebugOut(MSG_NO_ZAN_INDEX, j);
                return 1;
            }
            prefix = PORT_PREFIX_ZAN;
            TextFormatN(friendlyName, PORT_TEXT_CHARS, L"%s%u(ZAN%u)", nameStart, slot + 1,
                        zanIndex);
        }

        WCHAR keyPath[PORT_TEXT_CHARS];
        TextFormatN(keyPath, PORT_TEXT_CHARS, L"%s%u", SERIAL_KEY_PREFIX, slot + 1);

        DWORD sysIntr = card->SysIntr;
        DWORD ioLength = PORT_IO_LENGTH;
        DWORD order = 0;
        DWORD deviceType = 0;
        // The rows hold pointers to the locals above, which must stay alive until the table is
        // written. No row count is passed, so the zero row has to stay last.
        RegValueEntry rows[] = {
            {PORT_VALUE_TSP, REG_SZ, 0, Writable(PORT_TSP_LIBRARY)},
            {PORT_VALUE_DLL, REG_SZ, 0, Writable(PORT_DRIVER_LIBRARY)},
            {PORT_VALUE_FRIENDLY_NAME, REG_SZ, 0, friendlyName},
            {PORT_VALUE_SYSINTR, REG_DWORD, 0, &sysIntr},
            {PORT_VALUE_IOBASE, REG_DWORD, 0, &base},
            {PORT_VALUE_IOLEN, REG_DWORD, 0, &ioLength},
            {PORT_VALUE_DEVICE_ARRAY_INDEX, REG_DWORD, 0, &deviceArrayIndex},
            {PORT_VALUE_PREFIX, REG_SZ, 0, Writable(prefix)},
            {PORT_VALUE_ORDER, REG_DWORD, 0, &order},
            {PORT_VALUE_DEVICE_TYPE, REG_DWORD, 0, &deviceType},
            {0, 0, 0, 0},
        };
        // The key must be complete before activation, which loads the port from it.
        if (!RegValueTableIo(keyPath, rows, REG_TABLE_WRITE, 1)) return 0;

        // Noted before activation, because a COM port takes its position while DeviceActivate
        // runs; an unchanged count afterwards shows that none was taken.
        DWORD attachedBefore = card->AttachedSerialCount;
        HANDLE device = DeviceActivate(keyPath, ClientWord(card));
        card->SerialDevices[j] = device;
        if (device == 0) return 1;
        // A ZAN-prefix port runs ZAN_Init, not COM_Init, so nothing took its position; hold it
        // so that the next port still finds its own base and SerialPorts entry.
        if (prefix == PORT_PREFIX_ZAN && card->AttachedSerialCount == attachedBefore) {
            // With 1 before and still 1 after, the count becomes 2, and the next port gets
            // position 2.
            card->AttachedSerialCount = attachedBefore + 1;
        }
    }
    return 1;
}

// The first free of the first ten slots; when all ten are taken, slot 10 is used again.
static DWORD TakeParallelSlot(void) {
    DWORD slot = TakeChildSlot(CHILD_PARALLEL_SLOT_COUNT);
    if (slot == NO_CHILD_SLOT) {
        slot = CHILD_PARALLEL_FALLBACK_SLOT;
        // Serial ports search the same table, so the mark keeps them off this slot too.
        ChildSlots[slot] = 1;
    }
    return slot;
}

// With a count of zero nothing is registered and the result is 1. Unlike the serial case, a failed
// activation returns 0 and so fails ZAN_Init.
int RegisterParallelPorts(CardContext* card) {
    DWORD count = Smaller(card->ParallelCount, CARD_MAX_PARALLEL);
    for (DWORD i = 0; i < count; ++i) {
        DWORD slot = TakeParallelSlot();

        WCHAR friendlyName[PORT_TEXT_CHARS];
        TextFormatN(friendlyName, PORT_TEXT_CHARS, L"%s%u(LPT%u)", PARALLEL_NAME, slot + 1, 0u);
        WCHAR keyPath[PORT_TEXT_CHARS];
        TextFormatN(keyPath, PORT_TEXT_CHARS, L"%s%u", PARALLEL_KEY_PREFIX, slot + 1);

        DWORD sysIntr = 0;
        // Parsed as hexadecimal from the first "IoBase" text: "D050" arrives here as 53328.
        DWORD base = card->ParallelBase;
        DWORD ioLength = PORT_IO_LENGTH;
        DWORD arrayIndex = 0;
        DWORD order = 0;
        RegValueEntry rows[] = {
            {PORT_VALUE_DLL, REG_SZ, 0, Writable(PORT_DRIVER_LIBRARY)},
            {PORT_VALUE_FRIENDLY_NAME, REG_SZ, 0, friendlyName},
            {PORT_VALUE_SYSINTR, REG_DWORD, 0, &sysIntr},
            {PORT_VALUE_IOBASE, REG_DWORD, 0, &base},
            {PORT_VALUE_IOLEN, REG_DWORD, 0, &ioLength},
            {PORT_VALUE_DEVICE_PAR_ARRAY_INDEX, REG_DWORD, 0, &arrayIndex},
            {PORT_VALUE_PREFIX, REG_SZ, 0, Writable(PORT_PREFIX_LPT)},
            {PORT_VALUE_ORDER, REG_DWORD, 0, &order},
            {0, 0, 0, 0},
        };
        if (!RegValueTableIo(keyPath, rows, REG_TABLE_WRITE, 1)) return 0;

        HANDLE device = DeviceActivate(keyPath, ClientWord(card));
        card->ParallelDevices[i] = device;
        if (device == 0) return 0;
    }
    return 1;
}
