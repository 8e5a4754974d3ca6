// The card's shared interrupt: the installable handler is chained and configured, the card's
// interrupt thread waits for SysIntr, asks the handler for each port's status byte and hands
// every pending port's interrupt identification to its handler, then re-arms the interrupt.
#include "card/card_interrupt.h"

namespace {

// The part of a hookup both variants share: event, logical interrupt, thread, handler.
void Hook(CardContext* card, HANDLE* event, HANDLE* thread, HANDLE* isr, ThreadRoutine routine,
          const WCHAR* entry) {
    *event = EventCreate();
    IntrInit(card->SysIntr, *event, 0, 0);
    IntrDone(card->SysIntr);
    // Without its event the thread's wait would return at once, for ever.
    if (*event) *thread = ThreadCreate(routine, card);
    *isr = IsrChainLoad(ISR_LIBRARY, entry, card->Irq & 0xFF);
}

int PollPorts(CardContext* card, HANDLE isr, DWORD request, const WCHAR* failureMessage) {
    int result = 0;
    if (card->SerialCount == 0) return 0;
    LockEnter(&card->DispatchLock);
    for (BYTE i = 0; i < card->SerialCount && i < CARD_MAX_SERIAL; ++i) {
        SerialPort* port = card->SerialPorts[i];
        if (!port) {
            if (card->DetachedMask & (1u << i)) continue;
            break;
        }
        BYTE position = i;
        BYTE status = 0;
        if (!IsrControl(isr, request, &position, 1, &status, 1)) {
            if (failureMessage) DebugOut(failureMessage);
            // No answer is no news: a stale or zero byte would read as a pending interrupt.
            continue;
        }
        if (!(status & PORT_STATUS_NOT_PENDING)) {
            PortInterruptHandler handler = card->PortHandlers[i];
            if (handler) handler(port, status);
            result = 1;
        }
    }
    LockLeave(&card->DispatchLock);
    return result;
}

}  // namespace

void HookPciInterrupt(CardContext* card) {
    Hook(card, &card->PciIntrEvent, &card->PciIntrThread, &card->PciIsrHandle, PciInterruptThread,
         ISR_ENTRY_PCI);
    KqisrPciInfo info;
    info.SysIntr = card->SysIntr;
    info.SubVendorID = card->SubVendorID;
    info.IirAddress = card->CardIoBase + 2;
    IsrControl(card->PciIsrHandle, IOCTL_KQISR_INFO, &info, sizeof(info), 0, 0);
}

void HookIsaInterrupt(CardContext* card) {
    Hook(card, &card->IsaIntrEvent, &card->IsaIntrThread, &card->IsaIsrHandle, IsaInterruptThread,
         ISR_ENTRY_ISA);
    KqisrIsaInfo info;
    info.SysIntr = card->SysIntr;
    info.SubVendorID = card->SubVendorID;
    for (DWORD k = 0; k < CARD_MAX_SERIAL; ++k) info.IirAddress[k] = card->IsaBaseValue[k] + 2;
    if (!IsrControl(card->IsaIsrHandle, IOCTL_KQISR_ISA_INFO, &info, sizeof(info), 0, 0)) {
        DebugOut(MSG_ISA_ISR_FAILED, GetError());
    }
}

DWORD PciInterruptThread(void* parameter) {
    CardContext* card = static_cast<CardContext*>(parameter);
    for (;;) {
        WaitForEvent(card->PciIntrEvent, WAIT_FOREVER);
        PollPciPorts(card);
        IntrDone(card->SysIntr);
    }
    return 0;
}

DWORD IsaInterruptThread(void* parameter) {
    CardContext* card = static_cast<CardContext*>(parameter);
    for (;;) {
        WaitForEvent(card->IsaIntrEvent, WAIT_FOREVER);
        PollIsaPorts(card);
        IntrDone(card->SysIntr);
    }
    return 0;
}

int PollPciPorts(CardContext* card) {
    return PollPorts(card, card->PciIsrHandle, IOCTL_KQISR_PORTVALUE, 0);
}

int PollIsaPorts(CardContext* card) {
    return PollPorts(card, card->IsaIsrHandle, IOCTL_KQISR_ISA_PORTVALUE, MSG_ISA_STATUS_FAILED);
}

void CardAttachPort(CardContext* card, BYTE position, SerialPort* port,
                    PortInterruptHandler handler) {
    if (!card || position >= CARD_MAX_SERIAL) return;
    card->PortHandlers[position] = handler;
    card->SerialPorts[position] = port;
}

void CardDetachPort(CardContext* card, BYTE position, const SerialPort* port) {
    if (!card || position >= CARD_MAX_SERIAL) return;
    // Taking the lock waits for a pass that may be inside one of the port's handlers.
    LockEnter(&card->DispatchLock);
    if (card->SerialPorts[position] == port) {
        card->SerialPorts[position] = 0;
        card->DetachedMask |= 1u << position;
    }
    LockLeave(&card->DispatchLock);
}
