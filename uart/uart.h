// The UART hardware layer: the per-port record UartHw and every operation through which the
// serial stream level configures the card's 16550-compatible UART (line settings and baud rate,
// DTR, RTS, break, modem status, properties, hardware open and close), and the line-status and
// modem-status interrupt handlers that turn the UART's status into comm events and error flags.
//
// Every register access is one PortRead8/PortWrite8 at SerialPort::UartBase + offset.
// RegisterLock is taken after OpenListLock, RxLock or TxLock and before a handle's HandleLock,
// never the other way round. It lives as long as the UartHw record, so a status handler that the
// interrupt thread runs just after the last close still finds it valid.
#ifndef ZAN_UART_UART_H
#define ZAN_UART_UART_H

#include "platform/platform.h"
#include "serial/comm_records.h"
#include "serial/serial_records.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

// Binds the port to its card through the active key's "ClientInfo" and makes its UartHw. 1 or 0.
int UartCreate(const WCHAR* activeKeyPath, SerialPort* port);
// 1 when a UartHw was freed, 0 when the port had none.
int UartDestroy(SerialPort* port);

// Initialises the registers, programs format and rate, enables the line and its interrupts, all
// under RegisterLock. 1 applied, 0 refused (then IER stays 0x00).
int UartApplyLineSettings(SerialPort* port, const DCB* dcb);
int UartInitRegisters(SerialPort* port);
int UartProgramLine(SerialPort* port, const DCB* dcb);
int UartEnable(SerialPort* port);

// Waits until the transmitter has sent everything handed to it, at most the line time of a full
// FIFO and the shift register at the settings in dcb; the caller holds RegisterLock, so nothing
// new reaches the UART meanwhile. Line errors seen meanwhile are kept as the line-status handler
// keeps them, and with KeepReceived set the bytes received meanwhile go into the ring. 1 when the
// transmitter is empty, 0 at the limit or without registers.
int UartDrainTransmitter(SerialPort* port, const DCB* dcb);

// 1 when next programs the UART as it already is: the same rate, data bits, parity and stop
// bits as inForce, on a line that is enabled and has seen no power-up notification since the
// first open (after one the registers may have lost what was programmed). Such settings need
// no reprogramming, and so no FIFO clear.
int UartLineUnchanged(SerialPort* port, const DCB* inForce, const DCB* next);

// Divisor for an exact rate of the table, 0 for a rate not in it; *clockSelect gets the card's
// clock-select value (0x00 = base clock).
WORD UartLookupBaud(DWORD rate, BYTE* clockSelect);

void UartSetBreak(SerialPort* port);
void UartClearBreak(SerialPort* port);
void UartSetDtr(SerialPort* port);
void UartClearDtr(SerialPort* port);
void UartSetRts(SerialPort* port);
void UartClearRts(SerialPort* port);

// ORs MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON into *modemStatus by the MSR just read.
void UartGetModemStatus(SerialPort* port, DWORD* modemStatus);
// Copies the 64-byte COMMPROP filled at creation.
void UartGetProperties(SerialPort* port, COMMPROP* properties);

int UartOpen(SerialPort* port);     // 1
int UartClose(SerialPort* port);    // 0, or -1 when not open
int UartPowerUp(SerialPort* port);  // 1

// Line-status and modem-status interrupts (identifications 6 and 0).
void UartLineStatusInterrupt(SerialPort* port);
void UartModemStatusInterrupt(SerialPort* port);
// Reading LSR clears its error and break bits, so whoever reads it reports what it read through
// this, as the line-status handler does: the CE_* errors kept for the comm-status report, EV_ERR
// and EV_BREAK to the EventCallback.
void UartReportLineStatus(SerialPort* port, BYTE lsr);
// The line errors gathered since the last call, cleared as one step with the line-status
// handler; fills *status with fCtsHold, fDsrHold and zero counts. 0xFFFFFFFF without status.
DWORD UartGetCommStatus(SerialPort* port, COMSTAT* status);

// The receive path masks the UART's received-data interrupt (IER bit 0) while its ring is full,
// so the interrupt thread does not spin on data it cannot take; unmasking lets the UART deliver
// again. Both are no-ops when nothing is to change.
void UartMaskReceive(SerialPort* port);
void UartUnmaskReceive(SerialPort* port);

// Makes the UART raise a fresh transmit-empty interrupt: IER's transmit enable off and on again,
// under RegisterLock. Also the way to restart a transmission whose hold has ended. Nothing on a
// closed port or one whose line settings were refused.
void UartKickTransmit(SerialPort* port);

// The state a first open starts from: the six shadows, ReceiveMasked, CtsHold, DsrHold and
// LineErrors zero, the line not enabled. No register is written.
void UartResetState(SerialPort* port);

// ---------------------------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------------------------

typedef void (*UartEventCallback)(SerialPort* port, DWORD events);

struct UartHw {
    BYTE FcrShadow;           // last value UartInitRegisters wrote to FCR
    volatile BYTE LsrLast;    // LSR as last read by the line-status handler
    volatile BYTE MsrLast;    // MSR as last read (modem-status handler, UartGetModemStatus)
    BYTE IerShadow;           // last value written to IER
    BYTE LcrShadow;           // last value written to LCR
    BYTE McrShadow;           // last value written to MCR
    LockRecord RegisterLock;  // re-entrant; guards register read-modify-write sequences, the
                              // shadows, ImmediateChar/Pending and the status handlers
    COMSTAT CommStat;         // the record last reported by UartGetCommStatus
    volatile DWORD CtsHold;   // transmission held by CTS output flow control
    volatile DWORD DsrHold;   // the same for DSR
    UartEventCallback EventCallback;  // PostPortEvents, installed by UartOpen
    volatile DWORD LineErrors;        // CE_* since the last report; atomic OR and exchange only
    BYTE OpenCount;                   // hardware opens not yet matched by a close
    COMMPROP Properties;
    DWORD PowerUpSeen;  // while set, the last UartClose writes no register
    // This driver's own additions. IER follows from them and OpenCount, written by one routine.
    DWORD ReceiveMasked;  // IER bit 0 is off because the ring was full; under RegisterLock
    DWORD LineEnabled;    // UartEnable ran since the last initialisation or last close
    // Set while a set-line-settings request, holding RxLock before RegisterLock, reprograms the
    // open port: what the receive FIFO holds goes into the ring before each FIFO clear.
    DWORD KeepReceived;
};

// Properties as the UART layer reports them.
enum {
    UART_PROP_PACKET_LENGTH = 0xFFFF,
    UART_PROP_PACKET_VERSION = 0xFFFF,
    UART_PROP_SERVICE_MASK = 0x00000001,
    UART_PROP_MAX_TX_QUEUE = 16,
    UART_PROP_MAX_RX_QUEUE = 16,
    UART_PROP_MAX_BAUD = 0x00020000,
    UART_PROP_SUBTYPE_RS232 = 1,
    UART_PROP_CAPABILITIES = 0x000001FF,
    UART_PROP_SETTABLE_PARAMS = 0x0000007F,
    UART_PROP_SETTABLE_BAUD = 0x10067FFB,
    UART_PROP_SETTABLE_DATA = 0x000F,
    UART_PROP_SETTABLE_STOP_PARITY = 0x1F05
};

const WCHAR UART_VALUE_CLIENT_INFO[] = L"ClientInfo";

#endif  // ZAN_UART_UART_H
