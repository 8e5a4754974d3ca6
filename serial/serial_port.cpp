// Serial port and open handles: the port's life from COM_Init to COM_Deinit, the list of open
// handles with its access rule, the defaults of the first open, and closing a handle with the
// wake-up of the calls in progress on it.
#include "serial/serial_port.h"

#include "card/card_context.h"
#include "card/card_names.h"
#include "card/reg_value_table.h"
#include "serial/serial_dispatch.h"
#include "serial/serial_names.h"
#include "uart/uart.h"

namespace {

const DWORD ACCESS_READ_WRITE = ACCESS_READ | ACCESS_WRITE;
enum { CLOSE_WAKE_PASSES = 20, CLOSE_WAKE_PASS_MS = 100, DEINIT_DRAIN_MS = 10 };

// What COM_Init has made so far, for its failure path.
enum InitStage {
    INIT_LISTS = 1,   // OpenListLock, FlowLock, EventListLock
    INIT_EVENTS,      // ReceiveEvent, TransmitDoneEvent (either may be null)
    INIT_CALL_LOCKS,  // ReadLock, WriteLock
    INIT_UART,        // UartHw
    INIT_RING         // RxBuffer, RxLock, TxLock
};

void ListInsertHead(SerialOpenLinks* head, SerialOpenLinks* links) {
    links->Next = head->Next;
    links->Previous = head;
    head->Next->Previous = links;
    head->Next = links;
}

void ListRemove(SerialOpenLinks* links) {
    links->Previous->Next = links->Next;
    links->Next->Previous = links->Previous;
    links->Next = links;
    links->Previous = links;
}

void FreeHandle(SerialOpen* handle) {
    LockDelete(&handle->HandleLock);
    if (handle->WaitEvent) CloseObject(handle->WaitEvent);
    FreeMem(handle);
}

// Drops one reference; the last one frees the handle.
void ReleaseHandle(SerialOpen* handle) {
    if (AtomicDecrement(&handle->References) == 0) FreeHandle(handle);
}

void DestroyPort(SerialPort* port, int stage) {
    if (stage >= INIT_RING) {
        LockDelete(&port->TxLock);
        LockDelete(&port->RxLock);
    }
    if (port->RxBuffer) FreeMem(port->RxBuffer);
    if (stage >= INIT_UART) UartDestroy(port);
    if (stage >= INIT_CALL_LOCKS) {
        LockDelete(&port->WriteLock);
        LockDelete(&port->ReadLock);
    }
    if (port->ReceiveEvent) CloseObject(port->ReceiveEvent);
    if (port->TransmitDoneEvent) CloseObject(port->TransmitDoneEvent);
    if (stage >= INIT_LISTS) {
        LockDelete(&port->EventListLock);
        LockDelete(&port->FlowLock);
        LockDelete(&port->OpenListLock);
    }
    FreeMem(port);
}

void ResetDcb(DCB* dcb) {
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = 9600;
    // Every flag to its default; the reserved fDummy2 bits stay as they were.
    dcb->fBinary = 1;
    dcb->fParity = 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = 0;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->fAbortOnError = 0;
    dcb->XonLim = 512;
    dcb->XoffLim = 128;
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    dcb->ErrorChar = 0x0D;
    dcb->EofChar = 0x0D;
    dcb->EvtChar = 0x0D;
}

// One wake-up pass over a handle with calls in progress.
void WakeHandleCalls(SerialOpen* handle, int abortRead, int abortWrite) {
    SerialPort* port = handle->Port;
    LockEnter(&handle->HandleLock);
    handle->WaitMask = 0;
    handle->AbortWait = 1;
    EventModify(handle->WaitEvent, EVENT_SET);
    LockLeave(&handle->HandleLock);
    if (handle->Access & ACCESS_READ_WRITE) {
        if (abortRead) FlowStateSet(port, ReadAbort);
        EventModify(port->ReceiveEvent, EVENT_SET);
        if (abortWrite) FlowStateSet(port, WriteAbort);
        EventModify(port->TransmitDoneEvent, EVENT_SET);
    }
}

// --- The steps of COM_Init --------------------------------------------------------------------

// Undoes what COM_Init made up to stage; gives COM_Init's failure.
DWORD AbandonPort(SerialPort* port, int stage) {
    DestroyPort(port, stage);
    return 0;
}

// The empty handle list and the locks around it (stage INIT_LISTS).
void InitHandleList(SerialPort* port) {
    port->OpenList.Next = &port->OpenList;
    port->OpenList.Previous = &port->OpenList;
    LockInit(&port->OpenListLock);
    LockInit(&port->FlowLock);
    LockInit(&port->EventListLock);
    port->AccessOwner = 0;
    port->EventMaskUnion = 0;
}

// Set once, when the port loads; later opens keep what an application set.
void SetDefaultTimeouts(COMMTIMEOUTS* timeouts) {
    timeouts->ReadIntervalTimeout = 150;
    timeouts->ReadTotalTimeoutMultiplier = 10;
    timeouts->ReadTotalTimeoutConstant = 100;
    timeouts->WriteTotalTimeoutMultiplier = 0;
    timeouts->WriteTotalTimeoutConstant = 0;
}

// ReceiveEvent and TransmitDoneEvent (stage INIT_EVENTS, either may be null). 0 when one failed.
int MakeEvents(SerialPort* port) {
    port->ReceiveEvent = EventCreate();
    port->TransmitDoneEvent = EventCreate();
    return port->ReceiveEvent && port->TransmitDoneEvent;
}

// The port's device key: "DeviceArrayIndex" must exist (only its presence matters),
// "Priority256" is kept when given. 0 without the key or the index.
int ReadPortKey(SerialPort* port, const WCHAR* activeKeyPath) {
    REGKEY key = OpenDeviceKey(activeKeyPath);
    if (!key) return 0;
    DWORD arrayIndex = 0;
    if (!RegReadDword(key, PORT_VALUE_DEVICE_ARRAY_INDEX, &arrayIndex, REG_DWORD_UP_TO_4)) {
        KeyClose(key);
        return 0;
    }
    port->Priority = SERIAL_DEFAULT_PRIORITY;
    RegReadDword(key, SERIAL_VALUE_PRIORITY, &port->Priority, REG_DWORD_UP_TO_4);
    KeyClose(key);
    return 1;
}

// The receive ring and the ring and transmit locks (stage INIT_RING). 0 without memory.
int MakeRing(SerialPort* port) {
    port->RxSize = SERIAL_RX_SIZE;
    port->RxBuffer = static_cast<BYTE*>(AllocZeroed(port->RxSize));
    if (!port->RxBuffer) return 0;
    port->RxRead = 0;
    port->RxWrite = 0;
    LockInit(&port->RxLock);
    LockInit(&port->TxLock);
    return 1;
}

// The port's UART base from the card's table for its mode. A card in no serial mode has no UART
// to reach: the port stays without a base and its first open fails.
DWORD UartBaseOnCard(const SerialPort* port) {
    const CardContext* card = port->Card;
    if (CardIsPciSerial(card)) return card->PciPortBase[port->PortIndex];
    if (CardIsIsaBridge(card)) return card->IsaPortBase[port->PortIndex];
    return 0;
}

// --- The steps of COM_Open --------------------------------------------------------------------

// A zero-filled handle with its wait event and lock, not yet linked; null without memory or
// event.
SerialOpen* MakeHandle(SerialPort* port, DWORD access, DWORD shareMode) {
    SerialOpen* handle = static_cast<SerialOpen*>(AllocZeroed(sizeof(SerialOpen)));
    if (!handle) return 0;
    handle->Port = port;
    handle->Access = access;
    handle->ShareMode = shareMode;
    handle->BusyCount = 0;
    handle->WaitEvent = EventCreate();
    handle->WaitMask = 0;
    handle->PendingEvents = 0;
    handle->AbortWait = 0;
    handle->References = 1;
    if (!handle->WaitEvent) {
        FreeMem(handle);
        return 0;
    }
    LockInit(&handle->HandleLock);
    return handle;
}

void LinkHandle(SerialPort* port, SerialOpen* handle) {
    LockEnter(&port->EventListLock);
    ListInsertHead(&port->OpenList, &handle->Links);
    LockLeave(&port->EventListLock);
}

void UnlinkHandle(SerialPort* port, SerialOpen* handle) {
    LockEnter(&port->EventListLock);
    ListRemove(&handle->Links);
    LockLeave(&port->EventListLock);
}

// The first open's defaults, line settings and UART; 0 when the UART layer refuses them.
int OpenHardware(SerialPort* port) {
    port->FlowState = 0;
    port->OutQueueCount = 0;
    port->ImmediateChar = 0;
    port->ImmediatePending = 0;
    ResetDcb(&port->PortDcb);
    UartResetState(port);
    if (!UartApplyLineSettings(port, &port->PortDcb) || !UartOpen(port)) return 0;
    // The flow-control tests read the lines from MsrLast, which otherwise changes only when a
    // line does: a CTS or DSR that is already high at the open would read as low for good.
    DWORD lines = 0;
    UartGetModemStatus(port, &lines);
    MemFill(port->RxBuffer, 0, port->RxSize);
    port->RxRead = 0;
    port->RxWrite = 0;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers shared by the serial units
// ---------------------------------------------------------------------------------------------

void SerialHandleEnter(SerialOpen* handle) {
    AtomicIncrement(&handle->References);
    AtomicIncrement(&handle->BusyCount);
    AtomicIncrement(&handle->Port->ActiveCalls);
}

void SerialHandleLeave(SerialOpen* handle) {
    SerialPort* port = handle->Port;
    AtomicDecrement(&handle->BusyCount);
    ReleaseHandle(handle);
    AtomicDecrement(&port->ActiveCalls);
}

DWORD TotalTimeoutMs(DWORD multiplier, DWORD count, DWORD constant) {
    const DWORD largest = WAIT_FOREVER - 1;
    if (constant > largest) return WAIT_FOREVER;
    // multiplier x count <= largest - constant, tested without forming the product.
    if (multiplier != 0 && count > (largest - constant) / multiplier) return WAIT_FOREVER;
    return multiplier * count + constant;
}

void FlowStateSet(SerialPort* port, DWORD bits) {
    LockEnter(&port->FlowLock);
    port->FlowState |= bits;
    LockLeave(&port->FlowLock);
}

void FlowStateClear(SerialPort* port, DWORD bits) {
    LockEnter(&port->FlowLock);
    port->FlowState &= ~bits;
    LockLeave(&port->FlowLock);
}

void ForEachOpenHandle(SerialPort* port, SerialOpenVisitor visit, void* context) {
    LockEnter(&port->EventListLock);
    for (SerialOpenLinks* links = port->OpenList.Next; links != &port->OpenList;
         links = links->Next) {
        visit(SerialOpenFromLinks(links), context);
    }
    LockLeave(&port->EventListLock);
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

STREAM_ENTRY DWORD COM_Init(const WCHAR* activeKeyPath, const void* busContext) {
    (void)busContext;
    SerialPort* port = static_cast<SerialPort*>(AllocZeroed(sizeof(SerialPort)));
    if (!port) return 0;

    InitHandleList(port);
    SetDefaultTimeouts(&port->PortTimeouts);
    if (!MakeEvents(port)) return AbandonPort(port, INIT_EVENTS);
    LockInit(&port->ReadLock);
    LockInit(&port->WriteLock);
    if (!ReadPortKey(port, activeKeyPath)) return AbandonPort(port, INIT_CALL_LOCKS);
    if (!UartCreate(activeKeyPath, port)) return AbandonPort(port, INIT_CALL_LOCKS);
    if (!MakeRing(port)) return AbandonPort(port, INIT_UART);
    port->UartBase = UartBaseOnCard(port);
    // Entered last, when the record is complete: the interrupt dispatch may read it at once.
    AttachPortToDispatch(port);
    return reinterpret_cast<DWORD>(port);
}

STREAM_ENTRY DWORD COM_Deinit(DWORD context) {
    SerialPort* port = SerialPortFromContext(context);
    if (!port) {
        return FailWith(ERROR_INVALID_HANDLE);
    }
    for (;;) {
        LockEnter(&port->OpenListLock);
        SerialOpenLinks* first = port->OpenList.Next;
        LockLeave(&port->OpenListLock);
        if (first == &port->OpenList) break;
        if (!COM_Close(reinterpret_cast<DWORD>(SerialOpenFromLinks(first)))) break;
    }
    DetachPortFromDispatch(port);
    // Calls that outlived their handle's close end now that no handle is open; wait for them,
    // since they still use the port.
    while (port->ActiveCalls != 0) {
        FlowStateSet(port, ReadAbort | WriteAbort);
        EventModify(port->ReceiveEvent, EVENT_SET);
        EventModify(port->TransmitDoneEvent, EVENT_SET);
        SleepMs(DEINIT_DRAIN_MS);
    }
    DestroyPort(port, INIT_RING);
    return 1;
}

STREAM_ENTRY DWORD COM_Open(DWORD context, DWORD access, DWORD shareMode) {
    SerialPort* port = SerialPortFromContext(context);
    if (!port) return FailWith(ERROR_INVALID_HANDLE);
    DWORD rw = access & ACCESS_READ_WRITE;
    // The access test and the taking of AccessOwner are one step under OpenListLock.
    LockEnter(&port->OpenListLock);
    if (rw != 0 && port->AccessOwner) {
        LockLeave(&port->OpenListLock);
        return FailWith(ERROR_INVALID_ACCESS);
    }
    SerialOpen* handle = MakeHandle(port, access, shareMode);
    if (!handle) {
        LockLeave(&port->OpenListLock);
        return 0;
    }
    if (rw != 0) port->AccessOwner = handle;
    LinkHandle(port, handle);

    if (port->OpenHandles == 0 && !OpenHardware(port)) {
        SetError(ERROR_OPEN_FAILED);
        if (port->AccessOwner == handle) port->AccessOwner = 0;
        UnlinkHandle(port, handle);
        LockLeave(&port->OpenListLock);
        FreeHandle(handle);
        return 0;
    }
    port->OpenHandles += 1;
    port->Card->CardOpenCount += 1;
    LockLeave(&port->OpenListLock);
    return reinterpret_cast<DWORD>(handle);
}

STREAM_ENTRY DWORD COM_Close(DWORD context) {
    SerialOpen* handle = SerialOpenFromContext(context);
    if (!handle || !handle->Port) {
        return FailWith(ERROR_INVALID_HANDLE);
    }
    SerialPort* port = handle->Port;
    LockEnter(&port->OpenListLock);
    if (port->OpenHandles == 0) {
        LockLeave(&port->OpenListLock);
        return FailWith(ERROR_INVALID_HANDLE);
    }
    port->OpenHandles -= 1;
    port->Card->CardOpenCount -= 1;

    // A read on this handle would wait on while other handles keep the port open: abort it as
    // the process-exit notification does. The last close ends it through OpenHandles instead,
    // with last error 6.
    int abortRead = port->OpenHandles != 0 && (handle->Access & ACCESS_READ) != 0;
    for (int pass = 0; pass < CLOSE_WAKE_PASSES && handle->BusyCount != 0; ++pass) {
        WakeHandleCalls(handle, abortRead, 0);
        SleepMs(CLOSE_WAKE_PASS_MS);
    }

    if (port->OpenHandles == 0) UartClose(port);
    if (port->AccessOwner == handle) port->AccessOwner = 0;

    UnlinkHandle(port, handle);
    // A call still in progress keeps the handle's memory until it leaves.
    ReleaseHandle(handle);
    LockLeave(&port->OpenListLock);
    return 1;
}

int AbortOpenHandle(SerialOpen* handle) {
    if (!handle || !handle->Port) {
        return FailWith(ERROR_INVALID_HANDLE);
    }
    SerialPort* port = handle->Port;
    LockEnter(&port->OpenListLock);
    int result = 0;
    if (port->OpenHandles == 0) {
        SetError(ERROR_INVALID_HANDLE);
    } else {
        result = 1;
        for (int pass = 0; pass < CLOSE_WAKE_PASSES && handle->BusyCount != 0; ++pass) {
            WakeHandleCalls(handle, 1, 1);
            SleepMs(CLOSE_WAKE_PASS_MS);
        }
    }
    LockLeave(&port->OpenListLock);
    return result;
}

STREAM_ENTRY DWORD COM_PowerUp(DWORD context) {
    SerialPort* port = SerialPortFromContext(context);
    if (port && port->Uart) UartPowerUp(port);
    return 1;
}

STREAM_ENTRY DWORD COM_PowerDown(DWORD context) {
    (void)context;
    return 1;
}

STREAM_ENTRY DWORD COM_Seek(DWORD context, LONG amount, DWORD type) {
    (void)context;
    (void)amount;
    (void)type;
    return 0xFFFFFFFFu;
}
