#include "card/card.h"
#include "card/card_interrupt.h"
#include "card/card_names.h"
#include "card/child_ports.h"
#include "card/reg_value_table.h"

enum { UART_REGISTERS_READ_AT_HOOKUP = 7, HOOKUP_SETTLE_MS = 5000 };

// ---------------------------------------------------------------------------------------------
// Inert card entry points: the card device only exists to carry the CardContext.
// ---------------------------------------------------------------------------------------------

DWORD ZAN_Deinit(DWORD) {
    return 1;
}
DWORD ZAN_Open(DWORD, DWORD, DWORD) {
    return 0;
}
DWORD ZAN_Close(DWORD) {
    return 1;
}
DWORD ZAN_Read(DWORD, void*, DWORD) {
    return 0;
}
DWORD ZAN_Write(DWORD, const void*, DWORD) {
    return 0;
}
DWORD ZAN_Seek(DWORD, LONG, DWORD) {
    return 0;
}
DWORD ZAN_IOControl(DWORD, DWORD, BYTE*, DWORD, BYTE*, DWORD, DWORD*) {
    return 1;
}
DWORD ZAN_PowerUp(DWORD) {
    return 1;
}
DWORD ZAN_PowerDown(DWORD) {
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Hexadecimal texts
// ---------------------------------------------------------------------------------------------

static WCHAR UpperCase(WCHAR c) {
    return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c;
}

DWORD ParseHexTextN(const WCHAR* text, DWORD length) {
    DWORD i = 0;
    if (length >= 2 && text[0] == L'0' && UpperCase(text[1]) == L'X') i = 2;
    DWORD value = 0;
    for (; i < length; ++i) {
        WCHAR c = UpperCase(text[i]);
        DWORD digit;
        if (c >= L'0' && c <= L'9') {
            digit = c - L'0';
        } else if (c >= L'A' && c <= L'F') {
            digit = c - L'A' + 10;
        } else {
            break;
        }
        value = (value << 4) + digit;
    }
    return value;
}

DWORD ParseHexText(const WCHAR* text) {
    if (text == 0) return 0;
    return ParseHexTextN(text, TextLength(text));
}

// ---------------------------------------------------------------------------------------------
// The card's device key
// ---------------------------------------------------------------------------------------------

// A list of texts as stored, whatever its type. Gives the buffer (free with FreeMem) and the
// whole characters read, or null when the value is missing, empty or unreadable.
static WCHAR* ReadTextList(REGKEY key, const WCHAR* name, DWORD* characters) {
    *characters = 0;
    DWORD type = 0;
    DWORD size = 0;
    if (KeyQueryValue(key, name, &type, 0, &size) != ERROR_SUCCESS || size == 0) return 0;
    WCHAR* data = static_cast<WCHAR*>(AllocZeroed(size));
    if (data == 0) return 0;
    DWORD read = size;
    if (KeyQueryValue(key, name, &type, reinterpret_cast<BYTE*>(data), &read) != ERROR_SUCCESS ||
        read > size) {
        FreeMem(data);
        return 0;
    }
    *characters = read / sizeof(WCHAR);
    return data;
}

// At most the first four characters of a base text, terminated.
static void KeepBaseText(WCHAR* destination, const WCHAR* text, DWORD length) {
    DWORD kept = length < CARD_BASE_TEXT_CHARS - 1 ? length : CARD_BASE_TEXT_CHARS - 1;
    MemCopy(destination, text, kept * sizeof(WCHAR));
    destination[kept] = 0;
}

// Walks the texts of "IoBase": each ends with a zero character, the list with an empty text or
// the end of the data. ISA bridge mode keeps the first four, any other mode the first one.
static void ReadBaseTexts(REGKEY key, CardContext* card, int isa) {
    DWORD count = 0;
    WCHAR* data = ReadTextList(key, CARD_VALUE_IOBASE, &count);
    if (data == 0) return;
    DWORD wanted = isa ? CARD_MAX_SERIAL : 1;
    DWORD k = 0;
    DWORD i = 0;
    while (i < count && k < wanted) {
        DWORD start = i;
        while (i < count && data[i] != 0) ++i;
        DWORD length = i - start;
        if (length == 0) break;
        if (isa) {
            KeepBaseText(card->IsaBaseText[k], data + start, length);
            card->IsaBaseValue[k] = ParseHexTextN(data + start, length);
        } else {
            KeepBaseText(card->ParallelBaseText, data + start, length);
            card->ParallelBase = ParseHexTextN(data + start, length);
        }
        ++k;
        ++i;  // past the terminator
    }
    FreeMem(data);
}

void ReadCardConfiguration(REGKEY deviceKey, CardContext* card) {
    RegReadDword(deviceKey, CARD_VALUE_SUBSYSTEM_ID, &card->SubSystemID, REG_DWORD_EXACTLY_4);
    RegReadDword(deviceKey, CARD_VALUE_SUBVENDOR_ID, &card->SubVendorID, REG_DWORD_EXACTLY_4);
    RegReadDword(deviceKey, CARD_VALUE_SYSINTR, &card->SysIntr, REG_DWORD_EXACTLY_4);
    RegReadDword(deviceKey, CARD_VALUE_IRQ, &card->Irq, REG_DWORD_EXACTLY_4);

    if (CardIsPciSerial(card)) {
        if (RegReadDword(deviceKey, CARD_VALUE_IOBASE, &card->IoBaseValue, REG_DWORD_EXACTLY_4)) {
            DebugOut(MSG_IOBASE, card->IoBaseValue);
        }
        card->CardIoBase = card->IoBaseValue;
    } else if (CardIsIsaBridge(card)) {
        DebugOut(MSG_ISA_EXTRACT);
        ReadBaseTexts(deviceKey, card, 1);
    } else {
        ReadBaseTexts(deviceKey, card, 0);
    }
}

void DecodePortCounts(CardContext* card) {
    if (CardIsPciSerial(card)) {
        card->SerialCount = 1;
    } else if (CardIsPciParallel(card)) {
        card->ParallelCount = 1;
    } else if (card->SubSystemID / CARD_SUBSYSTEM_COUNTS_STEP == 1 &&
               card->SubVendorID == CARD_SUBVENDOR) {
        DWORD r = card->SubSystemID % CARD_SUBSYSTEM_ISA_STEP;
        DWORD tempSer = r & 0xF;
        DWORD tempPar = r >> 4;
        DebugOut(MSG_PORT_COUNTS, tempSer, tempPar, card->SubSystemID);
        // The card's tables hold four serial ports; further ones are not registered. Only the
        // ISA bridge registers serial ports from this count, so only it is told of the cap.
        if (tempSer > CARD_MAX_SERIAL) {
            if (CardIsIsaBridge(card)) {
                DebugOut(MSG_TOO_MANY_SERIAL, tempSer, static_cast<DWORD>(CARD_MAX_SERIAL));
            }
            tempSer = CARD_MAX_SERIAL;
        }
        card->SerialCount = tempSer;
        card->ParallelCount = tempPar;
    }
}

// ---------------------------------------------------------------------------------------------
// Bring-up
// ---------------------------------------------------------------------------------------------

static void HookInterrupts(CardContext* card) {
    if (CardIsPciSerial(card)) {
        // Reading the register block once clears whatever the UART held from before.
        for (DWORD offset = 0; offset < UART_REGISTERS_READ_AT_HOOKUP; ++offset) {
            (void)PortRead8(card->CardIoBase + offset);
        }
        HookPciInterrupt(card);
        SleepMs(HOOKUP_SETTLE_MS);
    }
    // The ISA hookup does not look at the vendor.
    if (card->SubSystemID / CARD_SUBSYSTEM_ISA_STEP == 1) {
        HookIsaInterrupt(card);
        SleepMs(HOOKUP_SETTLE_MS);
    }
}

DWORD ZAN_Init(const WCHAR* activeKeyPath, const void* busContext) {
    (void)busContext;
    CardContext* card = static_cast<CardContext*>(AllocZeroed(sizeof(CardContext)));
    if (card == 0) return 0;
    REGKEY deviceKey = OpenDeviceKey(activeKeyPath);
    if (deviceKey == 0) {
        FreeMem(card);  // nothing refers to it yet
        return 0;
    }
    // Made with the card, before any port can bind to it; like the card, never deleted.
    LockInit(&card->DispatchLock);
    ReadCardConfiguration(deviceKey, card);
    KeyClose(deviceKey);

    if (CardIsPciSerial(card)) {
        card->PciPortBase[0] = card->CardIoBase;
    } else if (CardIsIsaBridge(card)) {
        DebugOut(MSG_ISA_ASSIGN);
        for (DWORD k = 0; k < CARD_MAX_SERIAL; ++k) card->IsaPortBase[k] = card->IsaBaseValue[k];
    }

    BYTE usedComNumbers[COM_NUMBER_COUNT];
    ScanActiveDevices(usedComNumbers);

    DecodePortCounts(card);

    // From here on the ports hold the card as their "ClientInfo": it is never freed.
    int registered;
    if (CardIsPciSerial(card) || CardIsIsaBridge(card)) {
        registered = RegisterSerialPorts(card, usedComNumbers);
    } else {
        registered = RegisterParallelPorts(card);
    }
    if (!registered) return 0;

    HookInterrupts(card);
    return reinterpret_cast<DWORD>(card);
}
