// UART registers and line settings: the UartHw record, line format and baud rate, modem-control
// lines, break, modem status, properties, hardware open and close.
#include "uart/uart.h"

#include "card/card_context.h"
#include "card/reg_value_table.h"
#include "serial/serial_records.h"
#include "uart/uart_registers.h"

namespace {

const WCHAR MSG_NO_CARD[] = L"Serial port has no card in \"ClientInfo\"; not bound\n";
const WCHAR MSG_CARD_FULL[] = L"Card already has %u serial ports bound; port not bound\n";

const DWORD UART_RESET_MS = 10;  // FIFOs off, then on and cleared

struct BaudEntry {
    DWORD Rate;
    WORD Divisor;
    BYTE ClockSelect;
};

// From 300 baud up the divisor is 115200 / rate, rounded; above 115200 the card's clock select
// multiplies the base clock and the divisor stays 1.
const BaudEntry BAUD_TABLE[] = {
    {50, 2307, 0x00},   {75, 1538, 0x00},   {110, 1049, 0x00},  {135, 858, 0x00},
    {150, 769, 0x00},   {300, 384, 0x00},   {600, 192, 0x00},   {1200, 96, 0x00},
    {1800, 64, 0x00},   {2000, 58, 0x00},   {2400, 48, 0x00},   {3600, 32, 0x00},
    {4800, 24, 0x00},   {7200, 16, 0x00},   {9600, 12, 0x00},   {12800, 9, 0x00},
    {14400, 8, 0x00},   {19200, 6, 0x00},   {23040, 5, 0x00},   {28800, 4, 0x00},
    {38400, 3, 0x00},   {57600, 2, 0x00},   {115200, 1, 0x00},  {230400, 1, 0x10},
    {403200, 1, 0x20},  {460800, 1, 0x30},  {806400, 1, 0x40},  {921600, 1, 0x50},
    {1500000, 1, 0x60}, {3000000, 1, 0x70}, {6000000, 1, 0x80},
};
const DWORD BAUD_TABLE_SIZE = sizeof(BAUD_TABLE) / sizeof(BAUD_TABLE[0]);

DWORD Reg(const SerialPort* port, DWORD offset) {
    return port->UartBase + offset;
}

void FillProperties(COMMPROP* p) {
    p->wPacketLength = UART_PROP_PACKET_LENGTH;
    p->wPacketVersion = UART_PROP_PACKET_VERSION;
    p->dwServiceMask = UART_PROP_SERVICE_MASK;
    p->dwMaxTxQueue = UART_PROP_MAX_TX_QUEUE;
    p->dwMaxRxQueue = UART_PROP_MAX_RX_QUEUE;
    p->dwMaxBaud = UART_PROP_MAX_BAUD;
    p->dwProvSubType = UART_PROP_SUBTYPE_RS232;
    p->dwProvCapabilities = UART_PROP_CAPABILITIES;
    p->dwSettableParams = UART_PROP_SETTABLE_PARAMS;
    p->dwSettableBaud = UART_PROP_SETTABLE_BAUD;
    p->wSettableData = UART_PROP_SETTABLE_DATA;
    p->wSettableStopParity = UART_PROP_SETTABLE_STOP_PARITY;
}

// LCR format bits for the DCB, checked as StopBits, Parity, ByteSize. 0 when a value is refused.
int LineFormatBits(const DCB* dcb, BYTE* bits) {
    BYTE value = 0;
    if (dcb->StopBits == ONESTOPBIT) {
    } else if (dcb->StopBits == ONE5STOPBITS || dcb->StopBits == TWOSTOPBITS) {
        value |= LCR_TWO_STOP_BITS;
    } else {
        return 0;
    }
    // By Parity: none, odd, even, mark, space.
    static const BYTE PARITY_BITS[] = {LCR_PARITY_NONE, LCR_PARITY_ODD, LCR_PARITY_EVEN,
                                       LCR_PARITY_MARK, LCR_PARITY_SPACE};
    if (dcb->Parity > SPACEPARITY) return 0;
    value |= PARITY_BITS[dcb->Parity];
    if (dcb->ByteSize < 5 || dcb->ByteSize > 8) return 0;
    value |= static_cast<BYTE>(dcb->ByteSize - 5);  // word length bits: 5 to 8 bits as 0 to 3
    *bits = value;
    return 1;
}

// IER as the port's state asks for it: nothing until UartEnable has enabled the line, then all
// four sources, without received data while the receive ring is full.
BYTE IerFromState(const UartHw* uart) {
    if (!uart->LineEnabled) return 0x00;
    return uart->ReceiveMasked ? static_cast<BYTE>(IER_ALL & ~IER_RX_DATA) : BYTE(IER_ALL);
}

// The one writer of IER, under RegisterLock (IER and DLM share offset 1). With kick the
// transmit enable is first written off, so that setting it again makes the UART raise a fresh
// transmit-empty interrupt.
void WriteIer(SerialPort* port, int kick) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    const BYTE value = IerFromState(uart);
    if (kick) {
        uart->IerShadow = static_cast<BYTE>(value & ~IER_THRE);
        PortWrite8(Reg(port, UART_IER), uart->IerShadow);
    }
    uart->IerShadow = value;
    PortWrite8(Reg(port, UART_IER), uart->IerShadow);
    LockLeave(&uart->RegisterLock);
}

// While the port is closed, or its line settings were refused, IER stays 0x00: only opening,
// applying and closing write it then.
int IerArmed(const UartHw* uart) {
    return uart->OpenCount > 0 && uart->LineEnabled;
}

// Read-modify-write of one register under RegisterLock: the value read from the UART itself (not
// the shadow) keeps the bits in keep and gains the bits in set; the result goes to the shadow
// and back to the register.
void ChangeRegisterBits(SerialPort* port, DWORD offset, BYTE* shadow, BYTE set, BYTE keep) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    BYTE value = static_cast<BYTE>((PortRead8(Reg(port, offset)) & keep) | set);
    *shadow = value;
    PortWrite8(Reg(port, offset), value);
    LockLeave(&uart->RegisterLock);
}

void ReportOverrun(SerialPort* port) {
    UartHw* uart = port->Uart;
    AtomicOr(&uart->LineErrors, CE_OVERRUN);
    if (uart->EventCallback) uart->EventCallback(port, EV_ERR);
}

// Bytes taken from the receive FIFO in one go; reading is faster than any line, so the FIFO is
// empty long before this unless a peer sends faster than the bus can read.
const DWORD RX_TAKE_LIMIT = 2 * UART_PROP_MAX_RX_QUEUE;

// With KeepReceived, moves what the receive FIFO holds into the ring, byte by byte as the LSR
// flags it: a byte with a parity error becomes ErrorChar where the settings ask for it, any
// other flagged byte is dropped as the line-status handler's clear would drop it, and a clean
// byte is kept. A byte the ring has no room for is reported as an overrun; so is what is still
// arriving at the limit when a FIFO clear follows. Gives the last LSR read.
BYTE TakeReceived(SerialPort* port, int clearFollows) {
    UartHw* uart = port->Uart;
    const DCB* dcb = &port->PortDcb;  // the settings the bytes came in with
    const int errorChar = dcb->fErrorChar && dcb->fParity;
    for (DWORD taken = 0;; ++taken) {
        const BYTE lsr = PortRead8(Reg(port, UART_LSR));
        UartReportLineStatus(port, lsr);
        if (!uart->KeepReceived || !(lsr & LSR_DATA_READY)) return lsr;
        if (taken == RX_TAKE_LIMIT) {
            if (clearFollows) ReportOverrun(port);
            return lsr;
        }
        const BYTE b = PortRead8(Reg(port, UART_RBR));
        const int parity = (lsr & LSR_PARITY) != 0;
        const int flagged = (lsr & (LSR_PARITY | LSR_FRAMING | LSR_BREAK)) != 0;
        if (flagged && !(parity && errorChar)) continue;
        if (!ReceiveByteBeforeFifoClear(port, b, parity)) ReportOverrun(port);
    }
}

// The pause with the FIFOs off that resets them. With KeepReceived the receive buffer register
// is read every millisecond meanwhile: without its FIFO it holds one byte.
void PauseForFifoReset(SerialPort* port) {
    if (!port->Uart->KeepReceived) {
        SleepMs(UART_RESET_MS);
        return;
    }
    for (DWORD ms = 0; ms < UART_RESET_MS; ++ms) {
        SleepMs(1);
        TakeReceived(port, 0);
    }
}

}  // namespace

int UartCreate(const WCHAR* activeKeyPath, SerialPort* port) {
    UartHw* uart = static_cast<UartHw*>(AllocZeroed(sizeof(UartHw)));
    if (!uart) return 0;
    FillProperties(&uart->Properties);

    DWORD clientInfo = 0;
    RegValueEntry rows[2];
    MemFill(rows, 0, sizeof(rows));
    rows[0].Name = UART_VALUE_CLIENT_INFO;
    rows[0].Type = REG_DWORD;
    rows[0].Size = sizeof(clientInfo);
    rows[0].Data = &clientInfo;
    if (!RegValueTableIo(activeKeyPath, rows, REG_TABLE_READ, 0) ||
        rows[0].Size != sizeof(clientInfo)) {
        FreeMem(uart);
        return 0;
    }
    // A port activated without a card has nothing to bind to; a card has four port positions.
    CardContext* card = reinterpret_cast<CardContext*>(clientInfo);
    if (!card) {
        DebugOut(MSG_NO_CARD);
        FreeMem(uart);
        return 0;
    }
    if (card->AttachedSerialCount >= CARD_MAX_SERIAL) {
        DebugOut(MSG_CARD_FULL, card->AttachedSerialCount);
        FreeMem(uart);
        return 0;
    }
    // The lock lives as long as the record: the interrupt thread may run a status handler for
    // the port just after its last close.
    LockInit(&uart->RegisterLock);
    port->Card = card;
    port->Uart = uart;
    port->PortIndex = static_cast<BYTE>(card->AttachedSerialCount & 0xFF);
    card->AttachedSerialCount += 1;
    return 1;
}

int UartDestroy(SerialPort* port) {
    UartHw* uart = port->Uart;
    if (!uart) return 0;
    LockDelete(&uart->RegisterLock);
    FreeMem(uart);
    port->Uart = 0;
    return 1;
}

int UartApplyLineSettings(SerialPort* port, const DCB* dcb) {
    // A port whose card gave it no UART base has no registers to program.
    if (port->UartBase == 0 || !port->Uart) return 0;
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    UartInitRegisters(port);
    if (!UartProgramLine(port, dcb)) {
        LockLeave(&uart->RegisterLock);
        return 0;
    }
    UartEnable(port);
    LockLeave(&uart->RegisterLock);
    return 1;
}

int UartInitRegisters(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    uart->LineEnabled = 0;
    uart->ReceiveMasked = 0;
    WriteIer(port, 0);
    // Each FIFO clear loses what the receive FIFO holds, unless it is taken first.
    if (uart->KeepReceived) TakeReceived(port, 1);
    uart->FcrShadow = FCR_OFF;
    PortWrite8(Reg(port, UART_FCR), uart->FcrShadow);
    PauseForFifoReset(port);
    if (uart->KeepReceived) TakeReceived(port, 1);
    uart->FcrShadow = FCR_ENABLE_CLEAR_BOTH;
    PortWrite8(Reg(port, UART_FCR), uart->FcrShadow);
    PortWrite8(Reg(port, UART_SCR), 0x00);
    LockLeave(&uart->RegisterLock);
    return 1;
}

int UartProgramLine(SerialPort* port, const DCB* dcb) {
    UartHw* uart = port->Uart;
    // Held to the end: IER and DLM share offset 1, so nothing may write IER while DLAB is set.
    LockEnter(&uart->RegisterLock);
    BYTE format = 0;
    BYTE lcr = static_cast<BYTE>(PortRead8(Reg(port, UART_LCR)) & ~LCR_FORMAT_MASK);
    if (!LineFormatBits(dcb, &format)) {
        LockLeave(&uart->RegisterLock);
        return 0;
    }
    lcr |= format;
    uart->LcrShadow = lcr;
    PortWrite8(Reg(port, UART_LCR), lcr);

    uart->McrShadow = MCR_LINE_ON;
    PortWrite8(Reg(port, UART_MCR), uart->McrShadow);

    BYTE clockSelect = 0;
    WORD divisor = UartLookupBaud(dcb->BaudRate, &clockSelect);
    if (divisor == 0) {
        LockLeave(&uart->RegisterLock);
        return 0;
    }
    BYTE current = PortRead8(Reg(port, UART_LCR));
    uart->LcrShadow = current;
    PortWrite8(Reg(port, UART_LCR), static_cast<BYTE>(current | LCR_DLAB));
    PortWrite8(Reg(port, UART_DLL), static_cast<BYTE>(divisor & 0xFF));
    PortWrite8(Reg(port, UART_DLM), static_cast<BYTE>(divisor >> 8));
    // The card's clock select sits at offset 7 behind the divisor latch; written for every rate
    // so that a lower rate after a higher one returns to the base clock.
    PortWrite8(Reg(port, UART_CLOCK_SELECT), clockSelect);
    PortWrite8(Reg(port, UART_LCR), current);
    uart->LcrShadow = lcr;
    PortWrite8(Reg(port, UART_LCR), lcr);
    LockLeave(&uart->RegisterLock);
    return 1;
}

int UartEnable(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    uart->McrShadow = MCR_LINE_ON;
    PortWrite8(Reg(port, UART_MCR), uart->McrShadow);
    uart->LineEnabled = 1;
    uart->ReceiveMasked = 0;
    WriteIer(port, 0);
    LockLeave(&uart->RegisterLock);
    return 1;
}

int UartDrainTransmitter(SerialPort* port, const DCB* dcb) {
    if (port->UartBase == 0 || !port->Uart || dcb->BaudRate == 0) return 0;
    UartHw* uart = port->Uart;
    // Start bit, data bits, parity bit, stop bits (one and a half counted as two).
    const DWORD bits = 1 + dcb->ByteSize + (dcb->Parity != NOPARITY ? 1 : 0) +
                       (dcb->StopBits == ONESTOPBIT ? 1 : 2);
    const DWORD characters = UART_PROP_MAX_TX_QUEUE + 1;  // the FIFO and the shift register
    const DWORD limitMs = (characters * bits * 1000 + dcb->BaudRate - 1) / dcb->BaudRate + 1;
    LockEnter(&uart->RegisterLock);
    const DWORD start = TickCountMs();
    int empty = 0;
    for (;;) {
        // The interrupt thread may be held up meanwhile (the transmit handler waits for
        // RegisterLock), so the receive FIFO is emptied from here.
        const BYTE lsr = TakeReceived(port, 0);
        if (lsr & LSR_TRANSMITTER_EMPTY) {
            empty = 1;
            break;
        }
        if (TickCountMs() - start >= limitMs) break;
        SleepMs(1);
    }
    LockLeave(&uart->RegisterLock);
    return empty;
}

int UartLineUnchanged(SerialPort* port, const DCB* inForce, const DCB* next) {
    const UartHw* uart = port->Uart;
    if (port->UartBase == 0 || !uart || !uart->LineEnabled || uart->PowerUpSeen) return 0;
    return inForce->BaudRate == next->BaudRate && inForce->ByteSize == next->ByteSize &&
           inForce->Parity == next->Parity && inForce->StopBits == next->StopBits;
}

WORD UartLookupBaud(DWORD rate, BYTE* clockSelect) {
    for (DWORD i = 0; i < BAUD_TABLE_SIZE; ++i) {
        if (BAUD_TABLE[i].Rate == rate) {
            if (clockSelect) *clockSelect = BAUD_TABLE[i].ClockSelect;
            return BAUD_TABLE[i].Divisor;
        }
    }
    if (clockSelect) *clockSelect = 0x00;
    return 0;
}

void UartSetBreak(SerialPort* port) {
    ChangeRegisterBits(port, UART_LCR, &port->Uart->LcrShadow, LCR_BREAK, 0xFF);
}
void UartClearBreak(SerialPort* port) {
    ChangeRegisterBits(port, UART_LCR, &port->Uart->LcrShadow, 0, static_cast<BYTE>(~LCR_BREAK));
}
void UartSetDtr(SerialPort* port) {
    ChangeRegisterBits(port, UART_MCR, &port->Uart->McrShadow, MCR_DTR, 0xFF);
}
void UartClearDtr(SerialPort* port) {
    ChangeRegisterBits(port, UART_MCR, &port->Uart->McrShadow, 0, static_cast<BYTE>(~MCR_DTR));
}
void UartSetRts(SerialPort* port) {
    ChangeRegisterBits(port, UART_MCR, &port->Uart->McrShadow, MCR_RTS, 0xFF);
}
void UartClearRts(SerialPort* port) {
    ChangeRegisterBits(port, UART_MCR, &port->Uart->McrShadow, 0, static_cast<BYTE>(~MCR_RTS));
}

void UartGetModemStatus(SerialPort* port, DWORD* modemStatus) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    BYTE msr = PortRead8(Reg(port, UART_MSR));
    uart->MsrLast = msr;
    LockLeave(&uart->RegisterLock);
    if (!modemStatus) return;
    if (msr & MSR_CTS) *modemStatus |= MS_CTS_ON;
    if (msr & MSR_DSR) *modemStatus |= MS_DSR_ON;
    if (msr & MSR_RI) *modemStatus |= MS_RING_ON;
    if (msr & MSR_DCD) *modemStatus |= MS_RLSD_ON;
}

void UartGetProperties(SerialPort* port, COMMPROP* properties) {
    if (!properties) return;
    MemCopy(properties, &port->Uart->Properties, sizeof(COMMPROP));
}

int UartOpen(SerialPort* port) {
    UartHw* uart = port->Uart;
    uart->EventCallback = PostPortEvents;
    if (uart->OpenCount == 0) uart->PowerUpSeen = 0;
    uart->OpenCount += 1;
    return 1;
}

int UartClose(SerialPort* port) {
    UartHw* uart = port->Uart;
    if (uart->OpenCount == 0) return -1;
    uart->OpenCount -= 1;
    if (uart->OpenCount > 0) return 0;
    LockEnter(&uart->RegisterLock);
    uart->LineEnabled = 0;
    // After a power-up the UART's registers are not what they were: none is written.
    if (!uart->PowerUpSeen) {
        WriteIer(port, 0);
        PortWrite8(Reg(port, UART_MCR), 0x00);  // DTR, RTS and OUT2 dropped; McrShadow is kept
    }
    LockLeave(&uart->RegisterLock);
    return 0;
}

int UartPowerUp(SerialPort* port) {
    port->Uart->PowerUpSeen = 1;
    return 1;
}

void UartMaskReceive(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    if (!uart->ReceiveMasked && IerArmed(uart)) {
        uart->ReceiveMasked = 1;
        WriteIer(port, 0);
    }
    LockLeave(&uart->RegisterLock);
}

void UartUnmaskReceive(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    if (uart->ReceiveMasked) {
        uart->ReceiveMasked = 0;
        // Setting the enable bit again re-evaluates the UART's pending received data.
        if (IerArmed(uart)) WriteIer(port, 0);
    }
    LockLeave(&uart->RegisterLock);
}

void UartKickTransmit(SerialPort* port) {
    UartHw* uart = port->Uart;
    LockEnter(&uart->RegisterLock);
    if (IerArmed(uart)) WriteIer(port, 1);
    LockLeave(&uart->RegisterLock);
}

void UartResetState(SerialPort* port) {
    UartHw* uart = port->Uart;
    uart->FcrShadow = 0;
    uart->LsrLast = 0;
    uart->MsrLast = 0;
    uart->IerShadow = 0;
    uart->LcrShadow = 0;
    uart->McrShadow = 0;
    uart->CtsHold = 0;
    uart->DsrHold = 0;
    uart->LineErrors = 0;
    uart->ReceiveMasked = 0;
    uart->LineEnabled = 0;
    uart->KeepReceived = 0;
}
