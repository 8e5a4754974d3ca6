// Stand-in for the C runtime's <string.h> in the PE check, which builds with no system headers
// at all: the block routines the kernel core library exports, which the compiler may also call
// for block copies and fills (the target's own header comes with its SDK).
#ifndef ZAN_PE_STRING_H
#define ZAN_PE_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void* __cdecl memcpy(void* destination, const void* source, size_t size);
void* __cdecl memmove(void* destination, const void* source, size_t size);
void* __cdecl memset(void* destination, int value, size_t size);
#ifdef __cplusplus
}
#endif
#endif
