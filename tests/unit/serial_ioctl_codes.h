// The driver's serial request table in the shape tests walk (tests/support/published_requests.h),
// to be held against the published requests and walked by the unit tests.
#pragma once

#include <vector>

#include "serial/serial_ioctl.h"
#include "tests/support/published_requests.h"

namespace zan::test {

inline std::vector<PublishedRequest> driverRequests() {
    std::vector<PublishedRequest> rows;
    for (DWORD i = 0; i < SerialRequestCount; ++i) {
        const SerialRequest& r = SerialRequests[i];
        rows.push_back({r.Code, r.InputSize, r.OutputSize, r.NeedsAccess == 0});
    }
    return rows;
}

}  // namespace zan::test
