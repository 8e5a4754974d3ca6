// Freestanding stand-in for the compiler's <stdarg.h> in the PE check, which builds with no
// system headers at all (the target's own come with its SDK).
#ifndef ZAN_PE_STDARG_H
#define ZAN_PE_STDARG_H
typedef __builtin_va_list va_list;
#define va_start(list, last) __builtin_va_start(list, last)
#define va_arg(list, type) __builtin_va_arg(list, type)
#define va_end(list) __builtin_va_end(list)
#endif
