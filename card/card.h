// The card as a stream device (prefix ZAN): bring-up in ZAN_Init, the inert card entry points,
// and the reading and decoding of the card's registry values.
#ifndef ZAN_CARD_CARD_H
#define ZAN_CARD_CARD_H

#include "card/card_context.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Stream entry points
// ---------------------------------------------------------------------------------------------
// Makes the card's CardContext, registers and activates its ports, hooks its interrupt. Gives
// the CardContext, or 0 on failure. busContext is not used.
STREAM_ENTRY DWORD ZAN_Init(const WCHAR* activeKeyPath, const void* busContext);
STREAM_ENTRY DWORD ZAN_Deinit(DWORD deviceContext);  // 1: the card stays for the process
STREAM_ENTRY DWORD ZAN_Open(DWORD deviceContext, DWORD access, DWORD shareMode);   // 0
STREAM_ENTRY DWORD ZAN_Close(DWORD openContext);                                   // 1
STREAM_ENTRY DWORD ZAN_Read(DWORD openContext, void* buffer, DWORD count);         // 0
STREAM_ENTRY DWORD ZAN_Write(DWORD openContext, const void* buffer, DWORD count);  // 0
STREAM_ENTRY DWORD ZAN_Seek(DWORD openContext, LONG amount, DWORD type);           // 0
STREAM_ENTRY DWORD ZAN_IOControl(DWORD openContext, DWORD code, BYTE* input, DWORD inputSize,
                                 BYTE* output, DWORD outputSize, DWORD* actual);  // 1
STREAM_ENTRY DWORD ZAN_PowerUp(DWORD deviceContext);                              // 1
STREAM_ENTRY DWORD ZAN_PowerDown(DWORD deviceContext);                            // 1

// ---------------------------------------------------------------------------------------------
// Card configuration
// ---------------------------------------------------------------------------------------------
// Hexadecimal text, optional 0x or 0X prefix, either case; the first other character ends it.
// Digits beyond the eighth shift the earlier ones out.
DWORD ParseHexText(const WCHAR* text);
// The same on the first length characters of text, which need not be terminated.
DWORD ParseHexTextN(const WCHAR* text, DWORD length);

// Reads the identity values and "IoBase" from the card's device key into card.
void ReadCardConfiguration(REGKEY deviceKey, CardContext* card);
// SerialCount and ParallelCount from the identity values; SerialCount never exceeds the card's
// tables.
void DecodePortCounts(CardContext* card);

// ---------------------------------------------------------------------------------------------
// From others: the interrupt hookup (card_interrupt.h)
// ---------------------------------------------------------------------------------------------

#endif  // ZAN_CARD_CARD_H
