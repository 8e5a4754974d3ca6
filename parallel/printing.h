// Printing in compatibility mode, the readiness test and the parallel control requests.
#ifndef ZAN_PARALLEL_PRINTING_H
#define ZAN_PARALLEL_PRINTING_H

#include "parallel/parallel_port.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

// Parallel control codes: device type 0x16, functions 1 to 6, buffered, any access.
const DWORD IOCTL_PARALLEL_SET_TIMEOUTS = 0x160004;
const DWORD IOCTL_PARALLEL_GET_TIMEOUTS = 0x160008;
const DWORD IOCTL_PARALLEL_GET_DEVICE_ID = 0x16000C;
const DWORD IOCTL_PARALLEL_WRITE = 0x160010;
const DWORD IOCTL_PARALLEL_ECP_CHANNEL_READ = 0x160014;
const DWORD IOCTL_PARALLEL_STATUS = 0x160018;

const DWORD LPT_TIMEOUTS_SIZE = LPT_TIMEOUT_COUNT * sizeof(DWORD);  // 20
const DWORD LPT_STATUS_PAUSE_MS = 3500;
const DWORD LPT_CHANNEL_SETTLE_MS = 1000;  // after a channel read, before the re-probe
const DWORD LPT_CHANNEL_REPROBE_MS = 500;  // after the re-probe
const DWORD LPT_STABLE_STATUS_MS = 10;     // longest wait for two status reads to agree

// Stream entry points: bytes written; 1 success / 0 failure.
STREAM_ENTRY DWORD LPT_Write(DWORD openContext, const void* data, DWORD count);
STREAM_ENTRY DWORD LPT_IOControl(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual);

// One row per control request; LPT_IOControl walks the table. The requests take any access, so
// there is no access column. In this order the entry point: brackets the call (Begin_Port_Call)
// unless the request is a whole write of its own; refuses an input shorter than InputSize or
// missing; takes PortLock for a locked request; refuses an output that OutputRule rejects;
// serves. A refused request gives 0 and sets *actual to 0, unless it has no output (then
// *actual is left alone). A code outside the table succeeds and does nothing.
enum LptOutputRule {
    LPT_OUT_NONE,      // no output
    LPT_OUT_AT_LEAST,  // at least OutputSize bytes
    LPT_OUT_EXACTLY,   // exactly OutputSize bytes
    LPT_OUT_ANY        // as many as the caller gives, none included; the request decides
};
enum LptPortLock {
    LPT_UNLOCKED,  // served without PortLock
    LPT_LOCKED,    // PortLock held for the output check and the whole request
    LPT_BY_WRITE   // a write through LPT_Write, which brackets and locks itself
};
typedef DWORD (*LptRequestHandler)(ParallelPort* port, BYTE* input, DWORD inputSize, BYTE* output,
                                   DWORD outputSize, DWORD* actual);
struct LptRequest {
    DWORD Code;
    DWORD InputSize;  // bytes the input needs at least; 0 = no input checked
    DWORD OutputSize;
    LptOutputRule OutputRule;
    LptPortLock PortLock;
    LptRequestHandler Serve;
};
extern const LptRequest LptRequests[];
extern const DWORD LptRequestCount;
// The row of a code, or null.
const LptRequest* Find_Lpt_Request(DWORD code);

// 1 when the printer is ready; otherwise 0 with StatusWord set from the status lines.
int Printer_Ready(ParallelPort* port);
// 1 with *status the byte that two reads in a row agreed on; 0 with *status the last read when
// no two agreed within LPT_STABLE_STATUS_MS (a line that flickers for ever).
int Read_Stable_Status(DWORD statusAddress, BYTE* status);
DWORD Status_To_Error(BYTE status);
void Write_Data_Byte(DWORD base, BYTE byte, int strobe);

// ---------------------------------------------------------------------------------------------
// Debug messages
// ---------------------------------------------------------------------------------------------
#define LPT_MSG_NO_RESET_AFTER_ECP L"Could not reset after ecp ch32 connect\r\n"

#endif  // ZAN_PARALLEL_PRINTING_H
