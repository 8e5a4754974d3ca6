// The LPT device life cycle: init and deinit with the printer-port list, open with the
// configuration and the register window, close, and the entry points that do no transfer.
#include "parallel/parallel_port.h"

#include "card/reg_value_table.h"
#include "parallel/ieee1284.h"

namespace {

const DWORD kDefaultTimeouts[LPT_TIMEOUT_COUNT] = {250, 10, 100, 50, 1000};

// The two keys the printer-port list needs: the port's active key (for its "Name") and
// "Printers\Ports". On success both are open and name holds at most 15 characters.
int Open_Printer_Keys(const WCHAR* activeKeyPath, REGKEY* activeKey, REGKEY* portsKey,
                      WCHAR* name) {
    if (activeKeyPath == 0) return 0;
    if (KeyOpen(activeKeyPath, activeKey) != ERROR_SUCCESS) return 0;
    MemFill(name, 0, LPT_NAME_CHARS * sizeof(WCHAR));
    DWORD type = 0;
    DWORD size = LPT_NAME_CHARS * sizeof(WCHAR);
    if (KeyQueryValue(*activeKey, LPT_VALUE_NAME, &type, reinterpret_cast<BYTE*>(name), &size) !=
        ERROR_SUCCESS) {
        KeyClose(*activeKey);
        return 0;
    }
    name[LPT_NAME_CHARS - 1] = 0;
    DWORD disposition = 0;
    if (KeyCreate(LPT_PRINTER_PORTS_KEY, portsKey, &disposition) != ERROR_SUCCESS) {
        KeyClose(*activeKey);
        return 0;
    }
    return 1;
}

enum SlotState { SLOT_FREE, SLOT_OURS, SLOT_OTHER };

// Looks at "Port<n>" of the printer-port list. A text too long for the buffer is some other
// device's entry: it is never taken for a free slot, so it is never overwritten.
SlotState Query_Printer_Slot(REGKEY portsKey, DWORD n, const WCHAR* name, WCHAR* valueName) {
    TextFormatN(valueName, LPT_PORT_VALUE_CHARS, LPT_PORT_VALUE_FORMAT, (int)n);
    valueName[LPT_PORT_VALUE_CHARS - 1] = 0;
    WCHAR listed[LPT_LISTED_CHARS];
    MemFill(listed, 0, sizeof(listed));
    DWORD type = 0;
    DWORD size = sizeof(listed);
    LONG result = KeyQueryValue(portsKey, valueName, &type, reinterpret_cast<BYTE*>(listed), &size);
    if (result == ERROR_MORE_DATA) return SLOT_OTHER;
    if (result != ERROR_SUCCESS) return SLOT_FREE;
    listed[LPT_LISTED_CHARS - 1] = 0;
    return TextCompareN(listed, name, LPT_NAME_CHARS) == 0 ? SLOT_OURS : SLOT_OTHER;
}

// TranslateBusAddress, then MapIoSpace when the window is in memory space. 0 on failure.
DWORD Map_Port_Window(DWORD physicalBase, DWORD length) {
    PhysicalAddress busAddress;
    busAddress.LowPart = physicalBase;
    busAddress.HighPart = 0;
    PhysicalAddress translated;
    translated.LowPart = 0;
    translated.HighPart = 0;
    DWORD space = ADDRESS_SPACE_IO;
    if (!TranslateBusAddress(BUS_PCI, 0, busAddress, &space, &translated)) return 0;
    if (space != ADDRESS_SPACE_MEMORY) return translated.LowPart;
    return reinterpret_cast<DWORD>(MapIoSpace(translated, length, 0));
}

void Release_Device_Id(ParallelPort* port) {
    if (port->DeviceId != 0) FreeMem(port->DeviceId);
    port->DeviceId = 0;
    port->DeviceIdLength = 0;
}

// Ends the open state under OpenLock: new calls fail from here on, and the calls still running
// finish before the device ID and the port lock go.
void Close_Port_Locked(ParallelPort* port) {
    port->IsOpen = 0;
    while (port->Calls != 0) SleepMs(1);
    Release_Device_Id(port);
    LockDelete(&port->PortLock);
}

}  // namespace

int Register_Printer_Port(const WCHAR* activeKeyPath) {
    REGKEY activeKey = 0;
    REGKEY portsKey = 0;
    WCHAR name[LPT_NAME_CHARS];
    if (!Open_Printer_Keys(activeKeyPath, &activeKey, &portsKey, name)) return 0;
    int result = 0;
    for (DWORD n = 1; n <= LPT_PORT_SLOTS; ++n) {
        WCHAR valueName[LPT_PORT_VALUE_CHARS];
        SlotState slot = Query_Printer_Slot(portsKey, n, name, valueName);
        if (slot == SLOT_FREE) {
            KeySetValue(portsKey, valueName, REG_SZ, reinterpret_cast<const BYTE*>(name),
                        (TextLength(name) + 1) * sizeof(WCHAR));
            result = 1;
            break;
        }
        if (slot == SLOT_OURS) {
            result = 1;
            break;
        }
    }
    KeyClose(portsKey);
    KeyClose(activeKey);
    return result;
}

int Unregister_Printer_Port(const WCHAR* activeKeyPath) {
    REGKEY activeKey = 0;
    REGKEY portsKey = 0;
    WCHAR name[LPT_NAME_CHARS];
    if (!Open_Printer_Keys(activeKeyPath, &activeKey, &portsKey, name)) return 0;
    int result = 0;
    for (DWORD n = 1; n <= LPT_PORT_SLOTS; ++n) {
        WCHAR valueName[LPT_PORT_VALUE_CHARS];
        SlotState slot = Query_Printer_Slot(portsKey, n, name, valueName);
        if (slot == SLOT_FREE) break;  // the list ends at its first missing value
        if (slot == SLOT_OURS) {
            KeyDeleteValue(portsKey, valueName);
            result = 1;
            break;
        }
    }
    KeyClose(portsKey);
    KeyClose(activeKey);
    return result;
}

DWORD Read_Port_Config(const WCHAR* activeKeyPath, DWORD* physicalBase, DWORD* ioLength,
                       DWORD* irqNumber, DWORD* ecpTimeoutMs, DWORD* ecpEnable,
                       DWORD* ecpNumTimeouts) {
    *physicalBase = LPT_DEFAULT_BASE;
    *ioLength = LPT_DEFAULT_LENGTH;
    *irqNumber = LPT_DEFAULT_IRQ;
    *ecpTimeoutMs = LPT_DEFAULT_ECP_TIMEOUT_MS;
    *ecpEnable = LPT_DEFAULT_ECP_ENABLE;
    *ecpNumTimeouts = LPT_DEFAULT_ECP_NUM_TIMEOUTS;

    REGKEY key = OpenDeviceKey(activeKeyPath);
    if (key == 0) return ERROR_NOT_FOUND;
    WindowInfo info;
    MemFill(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    LONG result = ReadWindowInfo(key, &info);
    if (result != ERROR_SUCCESS) {
        KeyClose(key);
        return (DWORD)result;
    }
    if (info.dwNumIoWindows != 1) {
        KeyClose(key);
        return 0;
    }
    *physicalBase = info.IoWindows[0].dwBase;
    *ioLength = info.IoWindows[0].dwLen;
    RegReadDword(key, LPT_VALUE_IRQ, irqNumber, REG_DWORD_UP_TO_4);
    RegReadDword(key, LPT_VALUE_IOLEN, ioLength, REG_DWORD_UP_TO_4);
    RegReadDword(key, LPT_VALUE_ECP_TIMEOUT, ecpTimeoutMs, REG_DWORD_UP_TO_4);
    RegReadDword(key, LPT_VALUE_ECP_NUM_TIMEOUTS, ecpNumTimeouts, REG_DWORD_UP_TO_4);
    RegReadDword(key, LPT_VALUE_SYSINTR, irqNumber, REG_DWORD_UP_TO_4);  // after "Irq": it wins
    RegReadDword(key, LPT_VALUE_ECP_ENABLE, ecpEnable, REG_DWORD_UP_TO_4);
    KeyClose(key);
    return 0;
}

int Begin_Port_Call(ParallelPort* port) {
    AtomicIncrement(&port->Calls);
    if (port->IsOpen) return 1;
    AtomicDecrement(&port->Calls);
    return 0;
}

void End_Port_Call(ParallelPort* port) {
    AtomicDecrement(&port->Calls);
}

STREAM_ENTRY DWORD LPT_Init(const WCHAR* activeKeyPath, const void* /*busContext*/) {
    ParallelPort* port = static_cast<ParallelPort*>(AllocZeroed(sizeof(ParallelPort)));
    if (port == 0) return 0;
    if (activeKeyPath != 0) TextCopyN(port->ActiveKeyPath, activeKeyPath, LPT_PATH_CHARS);
    port->ActiveKeyPath[LPT_PATH_CHARS - 1] = 0;
    LockInit(&port->OpenLock);
    Register_Printer_Port(port->ActiveKeyPath);
    return reinterpret_cast<DWORD>(port);
}

STREAM_ENTRY DWORD LPT_Deinit(DWORD deviceContext) {
    ParallelPort* port = Port_From_Context(deviceContext);
    if (port == 0) return 0;
    Unregister_Printer_Port(port->ActiveKeyPath);
    LockEnter(&port->OpenLock);
    // Unloaded while a handle is still open: what close would release goes now.
    if (port->IsOpen) Close_Port_Locked(port);
    LockLeave(&port->OpenLock);
    LockDelete(&port->OpenLock);
    FreeMem(port);
    return 1;
}

STREAM_ENTRY DWORD LPT_Open(DWORD deviceContext, DWORD /*access*/, DWORD /*shareMode*/) {
    ParallelPort* port = Port_From_Context(deviceContext);
    if (port == 0) return 0;
    LockEnter(&port->OpenLock);
    if (port->IsOpen) {
        // One open at a time: a second open must not reset the state or re-create the lock
        // under the first handle's transfers.
        LockLeave(&port->OpenLock);
        return 0;
    }
    DWORD physicalBase = 0;
    Read_Port_Config(port->ActiveKeyPath, &physicalBase, &port->IoLength, &port->IrqNumber,
                     &port->EcpTimeoutMs, &port->EcpEnable, &port->EcpNumTimeouts);
    DebugOut(
        L"PARALLEL: Registry - \r\n\tIRQ = 0x%x\r\n\tEcpTimeout = %d\r\n\tEcpEnable = "
        L"%d\r\n\tMaxTimeouts = %d\r\n",
        port->IrqNumber, port->EcpTimeoutMs, port->EcpEnable, port->EcpNumTimeouts);
    DebugOut(L"[LPT_Open]: IoBase= %Xh IoLen= %d\r\n", physicalBase, port->IoLength);
    port->PortBase = Map_Port_Window(physicalBase, port->IoLength);

    Release_Device_Id(port);
    port->Mode = LPT_MODE_COMPATIBILITY;
    LockInit(&port->PortLock);
    for (DWORD i = 0; i < LPT_TIMEOUT_COUNT; ++i) port->Timeouts[i] = kDefaultTimeouts[i];

    SleepMs(LPT_OPEN_PAUSE_MS);

    if (port->PortBase != 0) {
        Probe_Port(port, 0);
        if (port->Mode == LPT_MODE_NIBBLE) {
            Terminate_Port(port);
            // The peripheral speaks IEEE 1284: ask for its device ID too, so the get-device-ID
            // request can answer. A refusal here is no error of the port.
            DWORD status = port->StatusWord;
            Probe_Port(port, 1);
            if (port->Mode == LPT_MODE_NIBBLE) Terminate_Port(port);
            port->StatusWord = status;
        }
    } else {
        port->StatusWord = CE_DNS;  // no register window: no device can be reached
    }
    port->IsOpen = 1;
    LockLeave(&port->OpenLock);
    return deviceContext;
}

STREAM_ENTRY DWORD LPT_Close(DWORD openContext) {
    ParallelPort* port = Port_From_Context(openContext);
    if (port == 0) return 0;
    SleepMs(LPT_CLOSE_PAUSE_MS);
    LockEnter(&port->OpenLock);
    if (!port->IsOpen) {
        LockLeave(&port->OpenLock);
        return 0;
    }
    Close_Port_Locked(port);
    LockLeave(&port->OpenLock);
    return 1;
}

STREAM_ENTRY DWORD LPT_Read(DWORD /*openContext*/, void* /*buffer*/, DWORD /*count*/) {
    return 0;
}

STREAM_ENTRY DWORD LPT_Seek(DWORD /*openContext*/, LONG /*amount*/, DWORD /*type*/) {
    return 0xFFFFFFFFu;
}

STREAM_ENTRY DWORD LPT_PowerUp(DWORD /*deviceContext*/) {
    return 1;
}

STREAM_ENTRY DWORD LPT_PowerDown(DWORD /*deviceContext*/) {
    return 1;
}
