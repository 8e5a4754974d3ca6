/* Stand-in for the SDK's driver-kit header (see windows.h beside it): bus-address translation,
 * I/O-space mapping and byte access to ports and mapped registers, exported by ceddk.dll. */
#ifndef ZAN_SDK_CEDDK_H
#define ZAN_SDK_CEDDK_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5
} INTERFACE_TYPE;

BYTE WINAPI READ_PORT_UCHAR(BYTE* Port);
void WINAPI WRITE_PORT_UCHAR(BYTE* Port, BYTE Value);
BYTE WINAPI READ_REGISTER_UCHAR(BYTE* Register);
void WINAPI WRITE_REGISTER_UCHAR(BYTE* Register, BYTE Value);

BOOLEAN WINAPI HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                      PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                      PPHYSICAL_ADDRESS TranslatedAddress);
PVOID WINAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes,
                          BOOLEAN CacheEnable);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_SDK_CEDDK_H */
