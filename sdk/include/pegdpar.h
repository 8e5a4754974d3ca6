/* Stand-in for the SDK's parallel-port control codes (see windows.h beside it), for programs
 * that send them with DeviceIoControl. Device type 0x16, buffered, any access: function n has
 * the code 0x160000 | (n << 2). */
#ifndef ZAN_SDK_PEGDPAR_H
#define ZAN_SDK_PEGDPAR_H

#define IOCTL_PARALLEL_SET_TIMEOUTS 0x00160004UL
#define IOCTL_PARALLEL_GET_TIMEOUTS 0x00160008UL
#define IOCTL_PARALLEL_GET_DEVICE_ID 0x0016000CUL
#define IOCTL_PARALLEL_WRITE 0x00160010UL
#define IOCTL_PARALLEL_STATUS 0x00160018UL

#endif /* ZAN_SDK_PEGDPAR_H */
