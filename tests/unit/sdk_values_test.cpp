// What the SDK's stand-in (sdk/include) declares for programs and no driver header declares again,
// against the platform's reference pages: the control codes of pegdser.h and pegdpar.h, which
// programs send with DeviceIoControl (CTL_CODE(device type, function, buffered, any access)), and
// the file, escape and line-error values of windows.h. The driver's own copies of the control
// codes are pinned by PublishedValues; the SDK's are macros of the driver's names, so neither
// header may meet the other, nor tests/support/published_values.h, in one file.
#include <gtest/gtest.h>
#include <pegdpar.h>
#include <pegdser.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace zan::test {
namespace {

struct SdkCode {
    const char* name;
    unsigned long sdk;
    std::uint32_t function;
};

constexpr std::uint32_t kSerialPort = 0x1B;
constexpr std::uint32_t kParallelPort = 0x16;

void expectCodes(std::uint32_t deviceType, const std::vector<SdkCode>& codes) {
    for (const SdkCode& c : codes)
        EXPECT_EQ(c.sdk, (deviceType << 16) | (c.function << 2)) << c.name;
}

#define ZAN_CODE(name, function) \
    SdkCode {                    \
#name, name, function    \
    }

TEST(SdkValues, SerialControlCodesAreThePlatforms) {
    expectCodes(
        kSerialPort,
        {
            ZAN_CODE(IOCTL_SERIAL_SET_BREAK_ON, 1),     ZAN_CODE(IOCTL_SERIAL_SET_BREAK_OFF, 2),
            ZAN_CODE(IOCTL_SERIAL_SET_DTR, 3),          ZAN_CODE(IOCTL_SERIAL_CLR_DTR, 4),
            ZAN_CODE(IOCTL_SERIAL_SET_RTS, 5),          ZAN_CODE(IOCTL_SERIAL_CLR_RTS, 6),
            ZAN_CODE(IOCTL_SERIAL_SET_XOFF, 7),         ZAN_CODE(IOCTL_SERIAL_SET_XON, 8),
            ZAN_CODE(IOCTL_SERIAL_GET_WAIT_MASK, 9),    ZAN_CODE(IOCTL_SERIAL_SET_WAIT_MASK, 10),
            ZAN_CODE(IOCTL_SERIAL_WAIT_ON_MASK, 11),    ZAN_CODE(IOCTL_SERIAL_GET_COMMSTATUS, 12),
            ZAN_CODE(IOCTL_SERIAL_GET_MODEMSTATUS, 13), ZAN_CODE(IOCTL_SERIAL_GET_PROPERTIES, 14),
            ZAN_CODE(IOCTL_SERIAL_SET_TIMEOUTS, 15),    ZAN_CODE(IOCTL_SERIAL_GET_TIMEOUTS, 16),
            ZAN_CODE(IOCTL_SERIAL_PURGE, 17),           ZAN_CODE(IOCTL_SERIAL_SET_QUEUE_SIZE, 18),
            ZAN_CODE(IOCTL_SERIAL_IMMEDIATE_CHAR, 19),  ZAN_CODE(IOCTL_SERIAL_GET_DCB, 20),
            ZAN_CODE(IOCTL_SERIAL_SET_DCB, 21),         ZAN_CODE(IOCTL_SERIAL_ENABLE_IR, 22),
            ZAN_CODE(IOCTL_SERIAL_DISABLE_IR, 23),
        });
}

TEST(SdkValues, ParallelControlCodesAreThePlatforms) {
    expectCodes(kParallelPort, {
                                   ZAN_CODE(IOCTL_PARALLEL_SET_TIMEOUTS, 1),
                                   ZAN_CODE(IOCTL_PARALLEL_GET_TIMEOUTS, 2),
                                   ZAN_CODE(IOCTL_PARALLEL_GET_DEVICE_ID, 3),
                                   ZAN_CODE(IOCTL_PARALLEL_WRITE, 4),
                                   ZAN_CODE(IOCTL_PARALLEL_STATUS, 6),
                               });
}

#undef ZAN_CODE

TEST(SdkValues, ApplicationOnlyValuesAreThePlatforms) {
    EXPECT_EQ(GENERIC_READ, 0x80000000u);
    EXPECT_EQ(GENERIC_WRITE, 0x40000000u);
    EXPECT_EQ(OPEN_EXISTING, 3);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(INVALID_HANDLE_VALUE), 0xFFFFFFFFu);
    struct Escape {
        DWORD function;
        DWORD value;
    } escapes[] = {{SETXOFF, 1}, {SETXON, 2}, {SETRTS, 3},   {CLRRTS, 4},
                   {SETDTR, 5},  {CLRDTR, 6}, {SETBREAK, 8}, {CLRBREAK, 9}};
    for (const Escape& e : escapes) EXPECT_EQ(e.function, e.value);
    EXPECT_EQ(CE_RXOVER, 0x01);
    EXPECT_EQ(CE_BREAK, 0x10);
    EXPECT_EQ(sizeof(TEXT("COM2:")), 12u) << "wide texts are 16-bit";
}

}  // namespace
}  // namespace zan::test
