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

// Stream entry points: bytes written; 1 success / 0 failure.
STREAM_ENTRY DWORD LPT_Write(DWORD openContext, const void* data, DWORD count);
STREAM_ENTRY DWORD LPT_IOControl(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual);

// 1 when the printer is ready; otherwise 0 with StatusWord set from the status lines.
int Printer_Ready(ParallelPort* port);
// A status byte that two reads in a row agreed on.
BYTE Read_Stable_Status(DWORD statusAddress);
DWORD Status_To_Error(BYTE status);
void Write_Data_Byte(DWORD base, BYTE byte, int strobe);

// ---------------------------------------------------------------------------------------------
// Debug messages
// ---------------------------------------------------------------------------------------------
#define LPT_MSG_NO_RESET_AFTER_ECP L"Could not reset after ecp ch32 connect\r\n"

#endif  // ZAN_PARALLEL_PRINTING_H
