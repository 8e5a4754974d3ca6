// The control codes as tables for tests: each code's record size and direction, and whether a
// handle opened with access 0 may use it.
#pragma once

#include <set>
#include <vector>

#include "platform/platform.h"
#include "tests/support/published_values.h"

namespace zan::test {

enum class Dir { In, Out };
struct SizedCode {
    DWORD code;
    Dir dir;
    DWORD size;
};

inline const SizedCode kSizedCodes[] = {
    {pub::IOCTL_SERIAL_GET_WAIT_MASK, Dir::Out, 4},
    {pub::IOCTL_SERIAL_SET_WAIT_MASK, Dir::In, 4},
    {pub::IOCTL_SERIAL_WAIT_ON_MASK, Dir::Out, 4},
    {pub::IOCTL_SERIAL_GET_COMMSTATUS, Dir::Out, 16},
    {pub::IOCTL_SERIAL_GET_MODEMSTATUS, Dir::Out, 4},
    {pub::IOCTL_SERIAL_GET_PROPERTIES, Dir::Out, 64},
    {pub::IOCTL_SERIAL_SET_TIMEOUTS, Dir::In, 20},
    {pub::IOCTL_SERIAL_GET_TIMEOUTS, Dir::Out, 20},
    {pub::IOCTL_SERIAL_PURGE, Dir::In, 4},
    {pub::IOCTL_SERIAL_SET_QUEUE_SIZE, Dir::In, 8},
    {pub::IOCTL_SERIAL_IMMEDIATE_CHAR, Dir::In, 1},
    {pub::IOCTL_SERIAL_GET_DCB, Dir::Out, 28},
    {pub::IOCTL_SERIAL_SET_DCB, Dir::In, 28},
};

inline std::vector<DWORD> sizesAround(DWORD exact) {
    std::set<DWORD> sizes = {0, 1, exact, exact + 1, 0xFFFFFFFFu};
    if (exact > 0) sizes.insert(exact - 1);
    return {sizes.begin(), sizes.end()};
}

// Every code of the table, and codes around it.
struct AnyCode {
    DWORD code;
    bool needsNoAccess;
};
inline const AnyCode kAllCodes[] = {
    {pub::IOCTL_SERIAL_SET_BREAK_ON, false},
    {pub::IOCTL_SERIAL_SET_BREAK_OFF, false},
    {pub::IOCTL_SERIAL_SET_DTR, false},
    {pub::IOCTL_SERIAL_CLR_DTR, false},
    {pub::IOCTL_SERIAL_SET_RTS, false},
    {pub::IOCTL_SERIAL_CLR_RTS, false},
    {pub::IOCTL_SERIAL_SET_XOFF, false},
    {pub::IOCTL_SERIAL_SET_XON, false},
    {pub::IOCTL_SERIAL_GET_WAIT_MASK, true},
    {pub::IOCTL_SERIAL_SET_WAIT_MASK, true},
    {pub::IOCTL_SERIAL_WAIT_ON_MASK, true},
    {pub::IOCTL_SERIAL_GET_COMMSTATUS, false},
    {pub::IOCTL_SERIAL_GET_MODEMSTATUS, true},
    {pub::IOCTL_SERIAL_GET_PROPERTIES, true},
    {pub::IOCTL_SERIAL_SET_TIMEOUTS, false},
    {pub::IOCTL_SERIAL_GET_TIMEOUTS, true},
    {pub::IOCTL_SERIAL_PURGE, false},
    {pub::IOCTL_SERIAL_SET_QUEUE_SIZE, false},
    {pub::IOCTL_SERIAL_IMMEDIATE_CHAR, false},
    {pub::IOCTL_SERIAL_GET_DCB, false},
    {pub::IOCTL_SERIAL_SET_DCB, false},
    {pub::IOCTL_SERIAL_ENABLE_IR, false},
    {pub::IOCTL_SERIAL_DISABLE_IR, false},
    {pub::IOCTL_POWER_CAPABILITIES, true},
    {pub::IOCTL_POWER_GET, true},
    {pub::IOCTL_POWER_SET, true},
    {0x1B0005, false},
    {0x1B0060, false},
    {0x00000000, false},
    {0xFFFFFFFF, false},
};

}  // namespace zan::test
