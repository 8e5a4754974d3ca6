// Stand-in for the C runtime's <stdio.h> in the PE check, which builds with no system headers at
// all: the one routine used here, which the kernel core library exports (the target's own header
// comes with its SDK).
#ifndef ZAN_PE_STDIO_H
#define ZAN_PE_STDIO_H
#ifdef __cplusplus
extern "C" {
#endif
int __cdecl printf(const char* format, ...);
#ifdef __cplusplus
}
#endif
#endif
