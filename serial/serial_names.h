// Registry value names the serial port reads, spelled once.
#ifndef ZAN_SERIAL_SERIAL_NAMES_H
#define ZAN_SERIAL_SERIAL_NAMES_H

#include "platform/platform.h"

const WCHAR SERIAL_VALUE_DEVICE_ARRAY_INDEX[] = L"DeviceArrayIndex";
const WCHAR SERIAL_VALUE_PRIORITY[] = L"Priority256";

#endif  // ZAN_SERIAL_SERIAL_NAMES_H
