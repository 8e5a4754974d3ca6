// IEEE 1284 by software handshake on the port registers: status waits, nibble and ECP
// negotiation and termination, the presence probe that ends every open, the device-ID fetch and
// the ECP channel read. No routine here takes a lock; the transfers of printing.h call them under
// PortLock.
#ifndef ZAN_PARALLEL_IEEE1284_H
#define ZAN_PARALLEL_IEEE1284_H

#include "parallel/parallel_port.h"

// ---------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------

const DWORD NEGOTIATION_ACCEPTED = 0x10000;
const DWORD NEGOTIATION_REFUSED = 0x100000;

const DWORD LPT_HANDSHAKE_MS = 140;  // limit of every Wait_Status
const DWORD LPT_POLL_COUNT = 1000;   // Poll_Status reads, 1 ms apart

// Register level: the argument is the register base.
int No_Reverse_Data(DWORD base);  // 1 when nFault is high: no reverse data
int Wait_Status(DWORD statusAddress, BYTE mask, BYTE value, DWORD limitMs);
int Poll_Status(DWORD base, BYTE high, BYTE low);  // bit 0x80 counts as the Busy line level
void Terminate_1284(DWORD base, int selectHigh);
DWORD Negotiate_1284(DWORD base, BYTE ext);
int Negotiate_Ecp(DWORD base);
int Set_Ecp_Channel(DWORD base, DWORD channel);
int Fwd_to_Rev_Trans(DWORD base);
int Read_1284_Port(DWORD base, BYTE* byte);
void Rev_to_Fwd_Trans(DWORD base);
void Terminate_Ecp(DWORD base);
// Bytes stored: the reply's first byte is its length, itself included; never more than size.
DWORD Read_Ecp_Channel(DWORD channel, DWORD base, BYTE* buffer, DWORD size);

// Nibble-mode reverse transfer of up to count bytes; *stored gets the number read. 0 when the
// peripheral had no data or did not leave reverse idle.
int Read_Nibbles(DWORD base, BYTE* buffer, DWORD count, DWORD* stored);
BYTE Combine_Nibbles(BYTE first, BYTE second);

// Port level.
DWORD Negotiate_Port(ParallelPort* port, BYTE ext);
void Terminate_Port(ParallelPort* port);
int Probe_Port(ParallelPort* port, int wantId);  // always 1
// Reads the device ID after an accepted ID negotiation and terminates it when the ID was read.
void Get_Device_Id(ParallelPort* port);

// ---------------------------------------------------------------------------------------------
// Debug messages
// ---------------------------------------------------------------------------------------------
#define LPT_MSG_FWD_TO_REV_FAIL L"Fwd_to_Rev_Trans() fail\r\n"
#define LPT_MSG_READ_1284_FAIL L"Read_1284_Port()fail\r\n"

#endif  // ZAN_PARALLEL_IEEE1284_H
