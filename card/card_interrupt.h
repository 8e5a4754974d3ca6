// The card's shared interrupt: installable handler, interrupt thread and dispatch to the ports.
//
// An installable handler chained for the card's IRQ signals SysIntr; the card's one interrupt
// thread then asks it for each port's status byte and hands each pending port's status to the
// handler the port installed (PortHandlers). Each poll pass holds the card's dispatch lock,
// which COM_Deinit also takes to take its port out of the table, so no pass reaches a port that
// has been freed. The dispatch lock is taken before any lock of a port.
#ifndef ZAN_CARD_CARD_INTERRUPT_H
#define ZAN_CARD_CARD_INTERRUPT_H

#include "card/card_context.h"

// Requests to the installable handler.
enum {
    IOCTL_KQISR_INFO = 256,
    IOCTL_KQISR_PORTVALUE = 257,
    IOCTL_KQISR_ISA_INFO = 258,
    IOCTL_KQISR_ISA_PORTVALUE = 259
};

// Configuration records, little-endian 32-bit words.
struct KqisrPciInfo {
    DWORD SysIntr;
    DWORD SubVendorID;
    DWORD IirAddress;  // CardIoBase + 2
};
typedef char CardCheckPciInfo[sizeof(KqisrPciInfo) == 12 ? 1 : -1];

struct KqisrIsaInfo {
    DWORD SysIntr;
    DWORD SubVendorID;
    DWORD IirAddress[CARD_MAX_SERIAL];  // IsaBaseValue[k] + 2, all four whatever SerialCount
};
typedef char CardCheckIsaInfo[sizeof(KqisrIsaInfo) == 24 ? 1 : -1];

// Port status byte: bit 0 clear = interrupt pending; the low four bits are the identification.
enum { PORT_STATUS_NOT_PENDING = 0x01, PORT_STATUS_ID_MASK = 0x0F };

const WCHAR ISR_LIBRARY[] = L"zaniisr44x.dll";
const WCHAR ISR_ENTRY_PCI[] = L"ZanISRHandler44x";
const WCHAR ISR_ENTRY_ISA[] = L"ZanISRHandler44xISA";
const WCHAR MSG_ISA_ISR_FAILED[] = L"Failed to install ISA ISR handler; device GetlastError:%d\r\n";
const WCHAR MSG_ISA_STATUS_FAILED[] =
    L"Failed to read interrupt status using  IOCTL_KQISR_ISA_PORTVALUE\r\n";

// Set up the PCI serial or the ISA bridge variant of the hookup; called once by ZAN_Init.
void HookPciInterrupt(CardContext* card);
void HookIsaInterrupt(CardContext* card);

// The thread routines (parameter: the card); they never return.
DWORD PciInterruptThread(void* card);
DWORD IsaInterruptThread(void* card);

// Poll the card's ports once; 1 when at least one port was dispatched. A port whose status
// request fails is skipped.
int PollPciPorts(CardContext* card);
int PollIsaPorts(CardContext* card);

// Enters a port and its interrupt handler at its position of the card's tables; the next poll
// pass serves it. The handler is entered first, so a pass that finds the port finds it too.
void CardAttachPort(CardContext* card, BYTE position, SerialPort* port,
                    PortInterruptHandler handler);
// Takes port out of its position of the card's tables so that no later poll reaches it;
// returns only when no poll pass is using it. Nothing happens when another port is there.
void CardDetachPort(CardContext* card, BYTE position, const SerialPort* port);

#endif  // ZAN_CARD_CARD_INTERRUPT_H
