// Compatibility-mode printing: one byte per strobe while the printer reports ready, under the
// write timeouts. And the six control requests.
#include "parallel/printing.h"

#include "parallel/ieee1284.h"
#include "parallel/parallel_registers.h"

namespace {

// Ready: Busy line low, PError low, Select high, nFault high; nAck does not matter.
const BYTE READY_MASK = STATUS_BUSY | STATUS_PERROR | STATUS_SELECT | STATUS_NFAULT;
const BYTE READY_VALUE = STATUS_BUSY | STATUS_SELECT | STATUS_NFAULT;

void Set_Actual(DWORD* actual, DWORD value) {
    if (actual != 0) *actual = value;
}

void Write_Status_Output(BYTE* output, DWORD value) {
    MemCopy(output, &value, sizeof(value));
}

// Per-byte limit of a timed write: multiplier + constant, saturated rather than wrapped.
DWORD Write_Limit(DWORD multiplier, DWORD constant) {
    DWORD limit = multiplier + constant;
    return limit < multiplier ? 0xFFFFFFFFu : limit;
}

DWORD Channel_Read(ParallelPort* port, BYTE* input, DWORD inputSize, BYTE* output, DWORD outputSize,
                   DWORD* actual) {
    if (inputSize < sizeof(DWORD) || input == 0) {
        Set_Actual(actual, 0);
        return 0;
    }
    DWORD channel = 0;
    MemCopy(&channel, input, sizeof(channel));
    LockEnter(&port->PortLock);
    if (outputSize == 0 || output == 0) {
        LockLeave(&port->PortLock);
        return 1;
    }
    if (port->PortBase == 0) {
        Set_Actual(actual, 0);
        LockLeave(&port->PortLock);
        return 0;
    }
    DWORD n = Read_Ecp_Channel(channel, port->PortBase, output, outputSize);
    // Whatever the channel read left on the lines, bring the peripheral back to
    // compatibility mode through a nibble negotiation and its termination.
    SleepMs(LPT_CHANNEL_SETTLE_MS);
    Probe_Port(port, 0);
    SleepMs(LPT_CHANNEL_REPROBE_MS);
    if (port->Mode == LPT_MODE_NIBBLE) {
        Terminate_Port(port);
    } else {
        DebugOut(LPT_MSG_NO_RESET_AFTER_ECP);
    }
    Set_Actual(actual, n);
    LockLeave(&port->PortLock);
    return 1;
}

DWORD Report_Status(ParallelPort* port, BYTE* output, DWORD outputSize, DWORD* actual) {
    LockEnter(&port->PortLock);
    if (outputSize != sizeof(DWORD) || output == 0 || port->PortBase == 0) {
        Set_Actual(actual, 0);
        LockLeave(&port->PortLock);
        return 0;
    }
    SleepMs(LPT_STATUS_PAUSE_MS);
    if (Printer_Ready(port)) {
        Write_Status_Output(output, 0);
    } else {
        if (port->StatusWord == CE_OOP) {
            // PError alone also reads as paper out when nothing is attached; only a device
            // that accepts a negotiation is really there.
            if (Negotiate_Port(port, EXT_NIBBLE) == NEGOTIATION_ACCEPTED) {
                Terminate_Port(port);
                port->StatusWord = CE_OOP;
            } else {
                port->StatusWord = CE_DNS;
            }
        }
        Write_Status_Output(output, port->StatusWord);
    }
    Set_Actual(actual, sizeof(DWORD));
    LockLeave(&port->PortLock);
    return 1;
}

}  // namespace

BYTE Read_Stable_Status(DWORD statusAddress) {
    for (;;) {
        BYTE first = PortRead8(statusAddress);
        BYTE second = PortRead8(statusAddress);
        if (first == second) return first;
    }
}

DWORD Status_To_Error(BYTE status) {
    if (status & STATUS_PERROR) return CE_OOP;
    if (!(status & STATUS_NFAULT)) return CE_IOE;
    if (!(status & STATUS_SELECT)) return CE_DNS;
    if (!(status & STATUS_BUSY)) return CE_PTO;
    return 0;
}

int Printer_Ready(ParallelPort* port) {
    if (port->PortBase == 0) {
        port->StatusWord = CE_DNS;
        return 0;
    }
    BYTE stable = Read_Stable_Status(port->PortBase + LPT_STATUS);
    if ((stable & READY_MASK) == READY_VALUE) return 1;
    port->StatusWord = Status_To_Error(LptRead(port->PortBase, LPT_STATUS));
    return 0;
}

void Write_Data_Byte(DWORD base, BYTE byte, int strobe) {
    LptWrite(base, LPT_DATA, byte);
    if (!strobe) return;
    // nStrobe low with nInit high, nSelectIn low, nAutoFd high, forward, interrupt off; then
    // nStrobe high again. The pulse lasts one register read and one write.
    BYTE control = LptRead(base, LPT_CONTROL);
    LptWrite(base, LPT_CONTROL,
             (BYTE)((control & CONTROL_KEEP) | CONTROL_SELECTIN | CONTROL_INIT | CONTROL_STROBE));
    control = LptRead(base, LPT_CONTROL);
    LptWrite(base, LPT_CONTROL, (BYTE)((control & CONTROL_KEEP) | CONTROL_SELECTIN | CONTROL_INIT));
}

STREAM_ENTRY DWORD LPT_Write(DWORD openContext, const void* data, DWORD count) {
    ParallelPort* port = Port_From_Context(openContext);
    if (port == 0 || count == 0 || data == 0) return 0;
    if (!Begin_Port_Call(port)) return 0;
    const BYTE* bytes = static_cast<const BYTE*>(data);
    LockEnter(&port->PortLock);
    port->Remaining = count;
    DWORD multiplier = port->Timeouts[LPT_WRITE_MULTIPLIER];
    DWORD constant = port->Timeouts[LPT_WRITE_CONSTANT];
    DWORD written;
    if (port->PortBase == 0) {
        port->StatusWord = CE_DNS;
        written = 0;
    } else if (multiplier == 0 && constant == 0) {
        // No time-out: wait for the printer as long as it takes, without yielding.
        while (port->Remaining > 0) {
            if (Printer_Ready(port)) {
                Write_Data_Byte(port->PortBase, bytes[count - port->Remaining], 1);
                --port->Remaining;
            }
        }
        written = count;
    } else {
        // The limit holds per byte, not for the whole write.
        DWORD limit = Write_Limit(multiplier, constant);
        while (port->Remaining > 0) {
            DWORD start = TickCountMs();
            while (!Printer_Ready(port) && TickCountMs() - start < limit) SleepMs(0);
            if (!Printer_Ready(port)) break;
            Write_Data_Byte(port->PortBase, bytes[count - port->Remaining], 1);
            --port->Remaining;
        }
        written = count - port->Remaining;
    }
    LockLeave(&port->PortLock);
    End_Port_Call(port);
    return written;
}

STREAM_ENTRY DWORD LPT_IOControl(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual) {
    ParallelPort* port = Port_From_Context(openContext);
    if (port == 0) return 0;
    if (code == IOCTL_PARALLEL_WRITE) {
        if (input == 0 && inputSize != 0) return 0;
        return LPT_Write(openContext, input, inputSize) >= inputSize ? 1 : 0;
    }
    if (!Begin_Port_Call(port)) return 0;
    DWORD result = 1;
    switch (code) {
        case IOCTL_PARALLEL_SET_TIMEOUTS:
            if (inputSize < LPT_TIMEOUTS_SIZE || input == 0) {
                result = 0;
            } else {
                MemCopy(port->Timeouts, input, LPT_TIMEOUTS_SIZE);
            }
            break;
        case IOCTL_PARALLEL_GET_TIMEOUTS:
            if (outputSize < LPT_TIMEOUTS_SIZE || output == 0) {
                Set_Actual(actual, 0);
                result = 0;
            } else {
                MemCopy(output, port->Timeouts, LPT_TIMEOUTS_SIZE);
                Set_Actual(actual, LPT_TIMEOUTS_SIZE);
            }
            break;
        case IOCTL_PARALLEL_GET_DEVICE_ID: {
            DWORD n = port->DeviceIdLength < outputSize ? port->DeviceIdLength : outputSize;
            if (port->DeviceId == 0 || port->DeviceIdLength == 0 || (output == 0 && n != 0)) {
                Set_Actual(actual, 0);
                result = 0;
            } else {
                Set_Actual(actual, n);
                if (n != 0) MemCopy(output, port->DeviceId, n);
            }
            break;
        }
        case IOCTL_PARALLEL_ECP_CHANNEL_READ:
            result = Channel_Read(port, input, inputSize, output, outputSize, actual);
            break;
        case IOCTL_PARALLEL_STATUS:
            result = Report_Status(port, output, outputSize, actual);
            break;
        default:
            break;  // not a parallel request: nothing to do
    }
    End_Port_Call(port);
    return result;
}
