// Registry value names the serial port reads, spelled once. "DeviceArrayIndex" is the card's
// (card/card_names.h), which writes it to each port's key.
#ifndef ZAN_SERIAL_SERIAL_NAMES_H
#define ZAN_SERIAL_SERIAL_NAMES_H

#include "platform/platform.h"

const WCHAR SERIAL_VALUE_PRIORITY[] = L"Priority256";

#endif  // ZAN_SERIAL_SERIAL_NAMES_H
