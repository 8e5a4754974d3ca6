// Registry names, key paths and debug messages of the card and its child ports, spelled once.
#ifndef ZAN_CARD_CARD_NAMES_H
#define ZAN_CARD_CARD_NAMES_H

#include "platform/platform.h"

// Values of the card's device key.
const WCHAR CARD_VALUE_SUBSYSTEM_ID[] = L"SubSystemID";
const WCHAR CARD_VALUE_SUBVENDOR_ID[] = L"SubVendorID";
const WCHAR CARD_VALUE_SYSINTR[] = L"SysIntr";
const WCHAR CARD_VALUE_IRQ[] = L"irq";
const WCHAR CARD_VALUE_IOBASE[] = L"IoBase";

// The active-device list and the values read from each active device.
const WCHAR ACTIVE_DEVICES_KEY[] = L"Drivers\\Active\\";
const WCHAR ACTIVE_VALUE_NAME[] = L"Name";

// Port keys and their values.
const WCHAR SERIAL_KEY_PREFIX[] = L"Drivers\\BuiltIn\\ZanPciToSerial";
const WCHAR PARALLEL_KEY_PREFIX[] = L"Drivers\\BuiltIn\\ZanPciToParallel";
const WCHAR PORT_VALUE_TSP[] = L"Tsp";
const WCHAR PORT_VALUE_DLL[] = L"Dll";
const WCHAR PORT_VALUE_FRIENDLY_NAME[] = L"FriendlyName";
const WCHAR PORT_VALUE_SYSINTR[] = L"SysIntr";
const WCHAR PORT_VALUE_IOBASE[] = L"IoBase";
const WCHAR PORT_VALUE_IOLEN[] = L"IoLen";
const WCHAR PORT_VALUE_DEVICE_ARRAY_INDEX[] = L"DeviceArrayIndex";
const WCHAR PORT_VALUE_DEVICE_PAR_ARRAY_INDEX[] = L"DeviceParArrayIndex";
const WCHAR PORT_VALUE_PREFIX[] = L"Prefix";
const WCHAR PORT_VALUE_ORDER[] = L"Order";
const WCHAR PORT_VALUE_DEVICE_TYPE[] = L"DeviceType";

const WCHAR PORT_TSP_LIBRARY[] = L"Unimodem.dll";
const WCHAR PORT_DRIVER_LIBRARY[] = L"QLX4470Ce50.dll";  // this library's own file name
const WCHAR PORT_PREFIX_COM[] = L"COM";
const WCHAR PORT_PREFIX_ZAN[] = L"ZAN";
const WCHAR PORT_PREFIX_LPT[] = L"LPT";
const DWORD PORT_IO_LENGTH = 8;

const WCHAR SERIAL_NAME_ONE_PORT[] = L"Pci to HSU1Serial PORT ";
const WCHAR SERIAL_NAME_SEVERAL_PORTS[] = L"Pci to HSU0Serial PORT ";
const WCHAR PARALLEL_NAME[] = L"Pci to HSU1Parallel PORT ";

// Debug messages.
const WCHAR MSG_IOBASE[] = L"IOBase %d\n";
const WCHAR MSG_ISA_EXTRACT[] = L"For extracting the ISA IO Baseaddress\n";
const WCHAR MSG_ISA_ASSIGN[] = L"Now assigning it to IO base pointers ISA\n";
const WCHAR MSG_PORT_COUNTS[] = L"TempSer=%X,TempPar=%X,subsystemID=%X";
const WCHAR MSG_ISA_PORT_BASE_0[] = L"IoBase0:%d";
const WCHAR MSG_ISA_PORT_BASE_1[] = L"IoBase1:%d";
const WCHAR MSG_ISA_PORT_BASE_2[] = L"IoBase2:%d";
const WCHAR MSG_ISA_PORT_BASE_3[] = L"IoBase3:%d";

// Messages of this driver's own limits.
const WCHAR MSG_TOO_MANY_SERIAL[] =
    L"Card asks for %u serial ports; only the first %u are registered\n";
const WCHAR MSG_NO_CHILD_SLOT[] =
    L"No free port key number for serial port %u; no further serial port is registered\n";
const WCHAR MSG_NO_ZAN_INDEX[] =
    L"No free ZAN index for serial port %u; no further serial port is registered\n";

#endif  // ZAN_CARD_CARD_NAMES_H
