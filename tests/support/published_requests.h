// The serial control requests as tests walk them: the platform's published codes with the
// record each reads or writes, written out once; and the two views tests take of a table of
// requests, the rows with a record and every code with the codes around them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "tests/support/published_values.h"

namespace zan::test {

// One request: the record it reads and the record it writes, in bytes, and whether a handle
// opened with access 0 may use it.
struct PublishedRequest {
    std::uint32_t code;
    std::uint32_t inputSize;
    std::uint32_t outputSize;
    bool needsNoAccess;
};

// The platform's serial control codes and the refused power codes.
inline const std::vector<PublishedRequest>& publishedRequests() {
    static const std::vector<PublishedRequest> requests = {
        {pub::IOCTL_SERIAL_SET_BREAK_ON, 0, 0, false},
        {pub::IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, false},
        {pub::IOCTL_SERIAL_SET_DTR, 0, 0, false},
        {pub::IOCTL_SERIAL_CLR_DTR, 0, 0, false},
        {pub::IOCTL_SERIAL_SET_RTS, 0, 0, false},
        {pub::IOCTL_SERIAL_CLR_RTS, 0, 0, false},
        {pub::IOCTL_SERIAL_SET_XOFF, 0, 0, false},
        {pub::IOCTL_SERIAL_SET_XON, 0, 0, false},
        {pub::IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, true},
        {pub::IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, true},
        {pub::IOCTL_SERIAL_WAIT_ON_MASK, 0, 4, true},
        {pub::IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, false},  // error word and COMSTAT
        {pub::IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, true},
        {pub::IOCTL_SERIAL_GET_PROPERTIES, 0, 64, true},  // COMMPROP
        {pub::IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, false},   // COMMTIMEOUTS
        {pub::IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, true},
        {pub::IOCTL_SERIAL_PURGE, 4, 0, false},
        {pub::IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, false},
        {pub::IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, false},
        {pub::IOCTL_SERIAL_GET_DCB, 0, 28, false},
        {pub::IOCTL_SERIAL_SET_DCB, 28, 0, false},
        {pub::IOCTL_SERIAL_ENABLE_IR, 0, 0, false},
        {pub::IOCTL_SERIAL_DISABLE_IR, 0, 0, false},
        {pub::IOCTL_POWER_CAPABILITIES, 0, 0, true},
        {pub::IOCTL_POWER_GET, 0, 0, true},
        {pub::IOCTL_POWER_SET, 0, 0, true},
    };
    return requests;
}

// The rows that read or write a record.
enum class Dir { In, Out };
struct SizedCode {
    std::uint32_t code;
    Dir dir;
    std::uint32_t size;
};
inline std::vector<SizedCode> sizedCodes(const std::vector<PublishedRequest>& requests) {
    std::vector<SizedCode> sized;
    for (const PublishedRequest& r : requests) {
        if (r.inputSize != 0) sized.push_back({r.code, Dir::In, r.inputSize});
        if (r.outputSize != 0) sized.push_back({r.code, Dir::Out, r.outputSize});
    }
    return sized;
}

inline std::vector<std::uint32_t> sizesAround(std::uint32_t exact) {
    std::set<std::uint32_t> sizes = {0, 1, exact, exact + 1, 0xFFFFFFFFu};
    if (exact > 0) sizes.insert(exact - 1);
    return {sizes.begin(), sizes.end()};
}

// Every code of the table, and codes around it.
struct AnyCode {
    std::uint32_t code;
    bool needsNoAccess;
};
inline std::vector<AnyCode> allCodes(const std::vector<PublishedRequest>& requests) {
    std::vector<AnyCode> codes;
    for (const PublishedRequest& r : requests) codes.push_back({r.code, r.needsNoAccess});
    for (std::uint32_t outside : {0x1B0005u, 0x1B0060u, 0x00000000u, 0xFFFFFFFFu}) {
        codes.push_back({outside, false});
    }
    return codes;
}

}  // namespace zan::test
