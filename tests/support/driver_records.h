// The driver's published serial records and values as plain numbers, named as the platform
// names them: record sizes ("sizeof DCB"), field offsets ("DCB.BaudRate"), the bits of each bit
// field ("DCB.fDtrControl bits"), constants ("EV_RXCHAR") and control codes
// ("IOCTL_SERIAL_GET_DCB"). Built from serial/comm_records.h and serial/serial_ioctl.h, so a
// test can hold another declaration of the same records against them without including both.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zan::test {

std::map<std::string, std::uint32_t> driverRecordFacts();

}  // namespace zan::test
