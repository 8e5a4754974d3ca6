// Line settings the harnesses start from.
#pragma once

#include <cstring>

#include "platform/platform.h"
#include "serial/comm_records.h"

namespace zan::test {

// 8N1 binary at `baud`, DTR and RTS on, no flow control, the usual XON/XOFF characters and limits.
inline DCB binaryDcb(DWORD baud) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 512;
    dcb.XoffLim = 128;
    dcb.ByteSize = 8;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

}  // namespace zan::test
