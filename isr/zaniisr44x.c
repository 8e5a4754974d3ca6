/* The card's installable interrupt handler: instances, configuration, the interrupt entries
 * and the status requests. See zaniisr44x.h for the interface. */
#include "isr/zaniisr44x.h"

enum IsrShape { SHAPE_NONE = 0, SHAPE_PCI = 1, SHAPE_ISA = 4 }; /* = positions served */

struct IsrInstance {
    volatile long InUse;
    volatile long Shape; /* written last when configured, first when reconfigured */
    unsigned long SysIntr;
    unsigned long SubVendorID;
    unsigned long IirAddress[KQISR_MAX_PORTS];
    volatile long Latch[KQISR_MAX_PORTS]; /* last identification read; handed out once */
};

/* Zero-filled at load: every instance free. */
static struct IsrInstance g_instances[KQISR_MAX_INSTANCES];

/* --- What the processor gives without a library -------------------------------------------- */

#if defined(_MSC_VER)
long __cdecl _InterlockedExchange(long volatile* target, long value);
long __cdecl _InterlockedCompareExchange(long volatile* target, long value, long comparand);
#pragma intrinsic(_InterlockedExchange, _InterlockedCompareExchange)
unsigned char __inbyte(unsigned short port); /* an intrinsic only */
#define ATOMIC_EXCHANGE(target, value) _InterlockedExchange((target), (value))
#define ATOMIC_CLAIM(target) (_InterlockedCompareExchange((target), 1, 0) == 0)
#else
#define ATOMIC_EXCHANGE(target, value) __atomic_exchange_n((target), (value), __ATOMIC_SEQ_CST)
#define ATOMIC_CLAIM(target) __sync_bool_compare_and_swap((target), 0, 1)
#endif

/* A real call under the platform's calling convention, whatever the compiler knows of the body:
 * no inlining, and no assuming which registers it leaves alone. */
#if defined(_MSC_VER)
#define NOT_INLINED __declspec(noinline)
#elif defined(__clang__)
#define NOT_INLINED __attribute__((noinline))
#else
#define NOT_INLINED __attribute__((noipa))
#endif

/* One byte of a register: an x86 I/O port below 0x10000 (the whole port space), a mapped
 * address above. Every register access of the handler is this one function: the simulated
 * device, which cannot let port instructions reach its bus, puts its own bus read here. */
NOT_INLINED unsigned char ZanIsrReadRegister(unsigned long address) {
    if (address < 0x10000UL) {
#if defined(_MSC_VER)
        return __inbyte((unsigned short)address);
#else
        unsigned char value;
        __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"((unsigned short)address));
        return value;
#endif
    }
    return *(volatile unsigned char*)address;
}

static unsigned long RecordWord(const void* record, int index) {
    const unsigned char* b = (const unsigned char*)record + 4 * index;
    return (unsigned long)b[0] | (unsigned long)b[1] << 8 | (unsigned long)b[2] << 16 |
           (unsigned long)b[3] << 24;
}

static struct IsrInstance* InstanceOf(unsigned long instance) {
    if (instance >= KQISR_MAX_INSTANCES || !g_instances[instance].InUse) return 0;
    return &g_instances[instance];
}

/* --- Instances ------------------------------------------------------------------------------ */

unsigned long CreateInstance(void) {
    unsigned long i;
    int p;
    for (i = 0; i < KQISR_MAX_INSTANCES; ++i) {
        struct IsrInstance* inst = &g_instances[i];
        if (!ATOMIC_CLAIM(&inst->InUse)) continue;
        inst->Shape = SHAPE_NONE;
        inst->SysIntr = 0;
        inst->SubVendorID = 0;
        for (p = 0; p < KQISR_MAX_PORTS; ++p) {
            inst->IirAddress[p] = 0;
            inst->Latch[p] = KQISR_NOTHING_PENDING;
        }
        return i;
    }
    return KQISR_NO_INSTANCE;
}

int DestroyInstance(unsigned long instance) {
    struct IsrInstance* inst = InstanceOf(instance);
    if (!inst) return 0;
    inst->Shape = SHAPE_NONE;
    ATOMIC_EXCHANGE(&inst->InUse, 0);
    return 1;
}

/* --- The interrupt entries ------------------------------------------------------------------ */

/* Reads every configured identification register once, in position order (a read that finds
 * THRE consumes it, as the chip does, so each byte is latched until the thread collects it),
 * and claims the interrupt when any UART has one pending. An unconfigured instance, or one
 * configured for the other entry, reads nothing and passes the interrupt on. */
static unsigned long ServeInterrupt(unsigned long instance, long shape) {
    struct IsrInstance* inst = InstanceOf(instance);
    int pending = 0;
    int p;
    if (!inst || inst->Shape != shape) return ZAN_SYSINTR_CHAIN;
    for (p = 0; p < shape; ++p) {
        long status = KQISR_NOTHING_PENDING;
        if (inst->IirAddress[p] >= KQISR_FIRST_IIR_ADDRESS) {
            status = ZanIsrReadRegister(inst->IirAddress[p]);
            /* No 16550 reads 0xFF (bits 4 and 5 are always clear): the card is gone. */
            if (status == KQISR_FLOATING_BUS) status = KQISR_NOTHING_PENDING;
        }
        inst->Latch[p] = status;
        if ((status & 0x01) == 0) pending = 1;
    }
    /* A shared level-triggered line: when none of our UARTs asks, another device does. */
    return pending ? inst->SysIntr : ZAN_SYSINTR_CHAIN;
}

unsigned long ZanISRHandler44x(unsigned long instance) {
    return ServeInterrupt(instance, SHAPE_PCI);
}

unsigned long ZanISRHandler44xISA(unsigned long instance) {
    return ServeInterrupt(instance, SHAPE_ISA);
}

/* --- Requests from the interrupt thread ----------------------------------------------------- */

static int Configure(struct IsrInstance* inst, long shape, const void* input,
                     unsigned long inputSize, unsigned long outputSize) {
    unsigned long size = shape == SHAPE_PCI ? KQISR_PCI_RECORD_SIZE : KQISR_ISA_RECORD_SIZE;
    unsigned long sysIntr;
    int p;
    if (!input || inputSize != size || outputSize != 0) return 0;
    /* The kernel's own identifiers would make it reschedule, break or stop the chain. */
    sysIntr = RecordWord(input, 0);
    if (sysIntr < ZAN_SYSINTR_DEVICES) return 0;
    /* Out of service while the fields change: an interrupt meanwhile passes on. */
    ATOMIC_EXCHANGE(&inst->Shape, SHAPE_NONE);
    inst->SysIntr = sysIntr;
    inst->SubVendorID = RecordWord(input, 1);
    for (p = 0; p < KQISR_MAX_PORTS; ++p) {
        inst->IirAddress[p] = p < shape ? RecordWord(input, 2 + p) : 0;
        inst->Latch[p] = KQISR_NOTHING_PENDING;
    }
    ATOMIC_EXCHANGE(&inst->Shape, shape);
    return 1;
}

/* Hands out a position's latch and resets it, so one identification is dispatched once. A
 * position the instance does not serve under this request answers "nothing pending". */
static int Answer(struct IsrInstance* inst, long shape, const void* input, unsigned long inputSize,
                  void* output, unsigned long outputSize, unsigned long* bytesReturned) {
    int position;
    long status = KQISR_NOTHING_PENDING;
    if (!input || inputSize != 1 || !output || outputSize != 1) return 0;
    position = *(const unsigned char*)input;
    if (position >= KQISR_MAX_PORTS) return 0;
    if (inst->Shape == shape && position < shape) {
        status = ATOMIC_EXCHANGE(&inst->Latch[position], KQISR_NOTHING_PENDING);
    }
    *(unsigned char*)output = (unsigned char)status;
    if (bytesReturned) *bytesReturned = 1;
    return 1;
}

int IOControl(unsigned long instance, unsigned long code, void* input, unsigned long inputSize,
              void* output, unsigned long outputSize, unsigned long* bytesReturned) {
    struct IsrInstance* inst = InstanceOf(instance);
    if (bytesReturned) *bytesReturned = 0;
    if (!inst) return 0;
    switch (code) {
        case IOCTL_KQISR_INFO:
            return Configure(inst, SHAPE_PCI, input, inputSize, outputSize);
        case IOCTL_KQISR_ISA_INFO:
            return Configure(inst, SHAPE_ISA, input, inputSize, outputSize);
        case IOCTL_KQISR_PORTVALUE:
            return Answer(inst, SHAPE_PCI, input, inputSize, output, outputSize, bytesReturned);
        case IOCTL_KQISR_ISA_PORTVALUE:
            return Answer(inst, SHAPE_ISA, input, inputSize, output, outputSize, bytesReturned);
        default:
            return 0;
    }
}

/* The library's entry routine: nothing to set up or tear down. */
int DllEntry(void* instance, unsigned long reason, void* reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
