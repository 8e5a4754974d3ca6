/* The card's installable interrupt handler, "zaniisr44x.dll".
 *
 * The kernel loads it into its own address space for the card's IRQ (LoadIntChainHandler from
 * the driver's IsrChainLoad), makes one instance per load with CreateInstance, and on every
 * interrupt of that IRQ calls the entry the driver named with the instance. The entry reads the
 * interrupt identification register of each UART it was configured with, latches each byte and
 * names the card's SysIntr when one of them has an interrupt pending, or SYSINTR_CHAIN so that
 * the kernel asks the next handler of a shared line. The driver's interrupt thread configures
 * the instance and collects the latches through IOControl (KernelLibIoControl).
 *
 *   256 IOCTL_KQISR_INFO           12-byte record {SysIntr, SubVendorID, IIR address}, no output
 *   257 IOCTL_KQISR_PORTVALUE      1 byte position in, 1 byte status out (PCI: one UART)
 *   258 IOCTL_KQISR_ISA_INFO       24-byte record {SysIntr, SubVendorID, four IIR addresses}
 *   259 IOCTL_KQISR_ISA_PORTVALUE  1 byte position in, 1 byte status out (ISA bridge: four)
 *
 * Status byte: bit 0 clear = an interrupt is pending; the low four bits are the 16550's
 * identification. A position with no UART answers 0x01.
 *
 * It runs in the kernel's interrupt context: it calls nothing outside itself, imports from no
 * library and allocates nothing (its instances are a fixed table). Written in C89 for the
 * target's compiler; the simulated device runs the very PE file built from it.
 */
#ifndef ZAN_ISR_ZANIISR44X_H
#define ZAN_ISR_ZANIISR44X_H

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's interrupt identifiers a handler may answer besides a device's SysIntr. */
#define ZAN_SYSINTR_NOP 0UL
#define ZAN_SYSINTR_CHAIN 3UL
#define ZAN_SYSINTR_DEVICES 8UL /* the first identifier of a device */

/* Enumerators rather than macros: the driver's own header names the same requests. */
enum KqisrRequest {
    IOCTL_KQISR_INFO = 256,
    IOCTL_KQISR_PORTVALUE = 257,
    IOCTL_KQISR_ISA_INFO = 258,
    IOCTL_KQISR_ISA_PORTVALUE = 259
};

enum KqisrLimits {
    KQISR_PCI_RECORD_SIZE = 12,
    KQISR_ISA_RECORD_SIZE = 24,
    KQISR_MAX_PORTS = 4,
    KQISR_NOTHING_PENDING = 0x01,
    /* An IIR address below this is a base of 0 plus a register offset: no UART at that
     * position (the driver sends 2 for a base it was not given). */
    KQISR_FIRST_IIR_ADDRESS = 8,
    /* What an identification register reads when no chip answers (card removed or off). */
    KQISR_FLOATING_BUS = 0xFF,
    /* Instances at once: one per card. */
    KQISR_MAX_INSTANCES = 16
};
#define KQISR_NO_INSTANCE 0xFFFFFFFFUL

/* An instance for one LoadIntChainHandler, or KQISR_NO_INSTANCE when the table is full. */
unsigned long CreateInstance(void);
/* Frees an instance (FreeIntChainHandler); 0 for one that is not in use. */
int DestroyInstance(unsigned long instance);
/* Requests 256 to 259; 0 for a refused one (unknown code, wrong sizes, a SysIntr below
 * ZAN_SYSINTR_DEVICES, a position above 3). */
int IOControl(unsigned long instance, unsigned long code, void* input, unsigned long inputSize,
              void* output, unsigned long outputSize, unsigned long* bytesReturned);
/* The entries: the instance's SysIntr or ZAN_SYSINTR_CHAIN. Each serves an instance configured
 * with its own request (256 for the PCI entry, 258 for the ISA one). */
unsigned long ZanISRHandler44x(unsigned long instance);
unsigned long ZanISRHandler44xISA(unsigned long instance);
/* The handler's one register access (not exported). */
unsigned char ZanIsrReadRegister(unsigned long address);

#ifdef __cplusplus
}
#endif

#endif
