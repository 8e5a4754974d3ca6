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

// --- The requests, as LptRequests serves them ------------------------------------------------

DWORD Serve_Set_Timeouts(ParallelPort* port, BYTE* input, DWORD, BYTE*, DWORD, DWORD*) {
    MemCopy(port->Timeouts, input, LPT_TIMEOUTS_SIZE);
    return 1;
}

DWORD Serve_Get_Timeouts(ParallelPort* port, BYTE*, DWORD, BYTE* output, DWORD, DWORD* actual) {
    MemCopy(output, port->Timeouts, LPT_TIMEOUTS_SIZE);
    Set_Actual(actual, LPT_TIMEOUTS_SIZE);
    return 1;
}

DWORD Serve_Get_Device_Id(ParallelPort* port, BYTE*, DWORD, BYTE* output, DWORD outputSize,
                          DWORD* actual) {
    DWORD n = port->DeviceIdLength < outputSize ? port->DeviceIdLength : outputSize;
    if (port->DeviceId == 0 || port->DeviceIdLength == 0 || (output == 0 && n != 0)) {
        Set_Actual(actual, 0);
        return 0;
    }
    Set_Actual(actual, n);
    if (n != 0) MemCopy(output, port->DeviceId, n);
    return 1;
}

DWORD Serve_Write(ParallelPort* port, BYTE* input, DWORD inputSize, BYTE*, DWORD, DWORD*) {
    if (input == 0 && inputSize != 0) return 0;
    return LPT_Write(reinterpret_cast<DWORD>(port), input, inputSize) >= inputSize ? 1 : 0;
}

// Under PortLock.
DWORD Serve_Channel_Read(ParallelPort* port, BYTE* input, DWORD, BYTE* output, DWORD outputSize,
                         DWORD* actual) {
    DWORD channel = 0;
    MemCopy(&channel, input, sizeof(channel));
    if (outputSize == 0 || output == 0) return 1;
    if (port->PortBase == 0) {
        Set_Actual(actual, 0);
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
    return 1;
}

// Under PortLock.
DWORD Serve_Status(ParallelPort* port, BYTE*, DWORD, BYTE* output, DWORD, DWORD* actual) {
    if (port->PortBase == 0) {
        Set_Actual(actual, 0);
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
    return 1;
}

// --- The walk ---------------------------------------------------------------------------------

DWORD Refuse_Request(const LptRequest* request, DWORD* actual) {
    if (request->OutputRule != LPT_OUT_NONE) Set_Actual(actual, 0);
    return 0;
}

int Output_Fits(const LptRequest* request, const BYTE* output, DWORD outputSize) {
    switch (request->OutputRule) {
        case LPT_OUT_AT_LEAST:
            return output != 0 && outputSize >= request->OutputSize;
        case LPT_OUT_EXACTLY:
            return output != 0 && outputSize == request->OutputSize;
        default:
            return 1;
    }
}

// The checks of the request's row, then the request; inside Begin_Port_Call.
DWORD Serve_Request(ParallelPort* port, const LptRequest* request, BYTE* input, DWORD inputSize,
                    BYTE* output, DWORD outputSize, DWORD* actual) {
    if (request->InputSize != 0 && (input == 0 || inputSize < request->InputSize)) {
        return Refuse_Request(request, actual);
    }
    const int locked = request->PortLock == LPT_LOCKED;
    if (locked) LockEnter(&port->PortLock);
    DWORD result;
    if (!Output_Fits(request, output, outputSize)) {
        result = Refuse_Request(request, actual);
    } else {
        result = request->Serve(port, input, inputSize, output, outputSize, actual);
    }
    if (locked) LockLeave(&port->PortLock);
    return result;
}

}  // namespace

const LptRequest LptRequests[] = {
    // code, input bytes, output bytes, output rule, PortLock, handler
    {IOCTL_PARALLEL_SET_TIMEOUTS, LPT_TIMEOUTS_SIZE, 0, LPT_OUT_NONE, LPT_UNLOCKED,
     Serve_Set_Timeouts},
    {IOCTL_PARALLEL_GET_TIMEOUTS, 0, LPT_TIMEOUTS_SIZE, LPT_OUT_AT_LEAST, LPT_UNLOCKED,
     Serve_Get_Timeouts},
    {IOCTL_PARALLEL_GET_DEVICE_ID, 0, 0, LPT_OUT_ANY, LPT_UNLOCKED, Serve_Get_Device_Id},
    {IOCTL_PARALLEL_WRITE, 0, 0, LPT_OUT_NONE, LPT_BY_WRITE, Serve_Write},
    {IOCTL_PARALLEL_ECP_CHANNEL_READ, sizeof(DWORD), 0, LPT_OUT_ANY, LPT_LOCKED,
     Serve_Channel_Read},
    {IOCTL_PARALLEL_STATUS, 0, sizeof(DWORD), LPT_OUT_EXACTLY, LPT_LOCKED, Serve_Status},
};
const DWORD LptRequestCount = sizeof(LptRequests) / sizeof(LptRequests[0]);

const LptRequest* Find_Lpt_Request(DWORD code) {
    for (DWORD i = 0; i < LptRequestCount; ++i) {
        if (LptRequests[i].Code == code) return &LptRequests[i];
    }
    return 0;
}

int Read_Stable_Status(DWORD statusAddress, BYTE* status) {
    const DWORD start = TickCountMs();
    for (;;) {
        BYTE first = PortRead8(statusAddress);
        BYTE second = PortRead8(statusAddress);
        *status = second;
        if (first == second) return 1;
        if (TickCountMs() - start >= LPT_STABLE_STATUS_MS) return 0;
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
    BYTE stable = 0;
    if (!Read_Stable_Status(port->PortBase + LPT_STATUS, &stable)) {
        // The status lines never settled: a faulty cable or printer.
        port->StatusWord = CE_IOE;
        return 0;
    }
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
    const LptRequest* request = Find_Lpt_Request(code);
    if (request != 0 && request->PortLock == LPT_BY_WRITE) {
        return request->Serve(port, input, inputSize, output, outputSize, actual);
    }
    if (!Begin_Port_Call(port)) return 0;
    DWORD result = 1;  // a code outside the table: not a parallel request, nothing to do
    if (request != 0) {
        result = Serve_Request(port, request, input, inputSize, output, outputSize, actual);
    }
    End_Port_Call(port);
    return result;
}
