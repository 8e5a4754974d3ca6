/* Stand-in for the SDK's kernel functions for drivers (see windows.h beside it): interrupts,
 * installable interrupt handlers and access to a caller's buffers. */
#ifndef ZAN_SDK_PKFUNCS_H
#define ZAN_SDK_PKFUNCS_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* After this call each interrupt of idInt sets hEvent; InterruptDone re-arms it. */
BOOL WINAPI InterruptInitialize(DWORD idInt, HANDLE hEvent, LPVOID pvData, DWORD cbData);
void WINAPI InterruptDone(DWORD idInt);
void WINAPI InterruptDisable(DWORD idInt);

/* Chains the handler entry szFunctionName of the library szIsrDll to the IRQ. */
HANDLE WINAPI LoadIntChainHandler(LPCWSTR szIsrDll, LPCWSTR szFunctionName, BYTE bIRQ);
/* A request to a library the kernel loaded (an installable handler). */
BOOL WINAPI KernelLibIoControl(HANDLE hModule, DWORD dwIoControlCode, LPVOID lpInBuf,
                               DWORD nInBufSize, LPVOID lpOutBuf, DWORD nOutBufSize,
                               LPDWORD lpBytesReturned);

HRESULT WINAPI CeOpenCallerBuffer(PVOID* ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                  DWORD ArgumentDescriptor, BOOL ForceDuplicate);
HRESULT WINAPI CeCloseCallerBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                   DWORD ArgumentDescriptor);

#ifdef __cplusplus
}
#endif

#endif /* ZAN_SDK_PKFUNCS_H */
