// Freestanding stand-in for the compiler's <stddef.h> in the PE check, which builds with no
// system headers at all (the target's own come with its SDK).
#ifndef ZAN_PE_STDDEF_H
#define ZAN_PE_STDDEF_H
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
#ifndef NULL
#define NULL 0
#endif
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif
