// The applications' serial functions on the default board, each held against the control
// request or stream call it makes: a table per function of the cases an application meets.
#include "sim/device_manager.h"
#include "sim/wide.h"
#include "tests/support/comm_api_fixture.h"

namespace zan::test {
namespace {

// The line settings of a port's first open, as the platform's record.
DCB defaultDcb() {
    DCB d;
    // The record is compared byte by byte, so the flag bits and reserved fields not named below
    // must be zero.
    std::memset(&d, 0, sizeof d);
    d.DCBlength = 28;
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.XonLim = 512;
    d.XoffLim = 128;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    // The event character is a carriage return, which is the byte the EV_RXFLAG wait sends.
    d.ErrorChar = d.EofChar = d.EvtChar = 0x0D;
    return d;
}

// Starts from the first open's settings, not from the port's present ones, so any field the change
// leaves alone goes back to its default. The plain function pointer admits only lambdas without
// captures.
DCB changed(void (*change)(DCB&)) {
    DCB d = defaultDcb();
    change(d);
    return d;
}

using Call = std::function<BOOL(HANDLE, Bytes&)>;

// The raw request with a null output buffer.
Call getNull(DWORD code) {
    // The code is captured by value because the returned Call is used after getNull has returned.
    return [=](HANDLE h, Bytes& out) {
        DWORD actual = 0;
        out.clear();
        return DeviceIoControl(h, code, NULL, 0, NULL, 0, &actual, NULL);
    };
}
// The raw request for a call that hands a record in (none: a null input buffer).
Call set(DWORD code, std::optional<Bytes> in) {
    // No output size is asked for. The input record is copied into the Call, so the caller's
    // record may change or go away afterwards.
    return [=](HANDLE h, Bytes& out) { return request(h, code, in, std::nullopt, out); };
}
// A call the library refuses itself, without a request.
BOOL refusedHere(HANDLE, Bytes& out) {
    // Fills the raw column where there is no request to compare with: it gives the result, error
    // and empty output that the library's own refusal must match.
    out.clear();
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The state readers use the raw request, so a setter's effect is checked without relying on the
// matching getter of the API.
Bytes dcbState(HANDLE h) {
    return state(h, IOCTL_SERIAL_GET_DCB, sizeof(DCB));
}
Bytes timeoutsState(HANDLE h) {
    return state(h, IOCTL_SERIAL_GET_TIMEOUTS, sizeof(COMMTIMEOUTS));
}
// The mask belongs to a handle and not to the port, so this tells only about the handle it is
// given.
Bytes maskState(HANDLE h) {
    return state(h, IOCTL_SERIAL_GET_WAIT_MASK, sizeof(DWORD));
}
// The 16 bytes are four words in the order of commStatus(): errors, flags, bytes in, bytes out.
// Reading them also consumes pending line errors, as ClearCommErrorReportsLineErrorsOnce checks.
Bytes commStatusState(HANDLE h) {
    return state(h, IOCTL_SERIAL_GET_COMMSTATUS, 16);
}
// Comm status once what is on the line has arrived (a character is about 1 ms at 9600 baud).
Bytes settledCommStatus(HANDLE h) {
    // Five characters, the longest text written just before this reader runs, take a little over 5
    // ms, so 20 ms is enough.
    Sleep(20);
    return commStatusState(h);
}
// Modem status and comm status together, after the lines have settled.
Bytes linesState(HANDLE h) {
    // The modem word comes first and the four comm status words follow, the same layout that
    // lines() builds for the expected value.
    Sleep(20);
    Bytes b = word(modemStatus(h));
    Bytes c = commStatusState(h);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}
// Expected bytes for commStatusState(); commStatus(0, 0, 3, 0) means no errors, no holds, three
// bytes received and nothing left to send.
Bytes commStatus(DWORD errors, DWORD flags, DWORD inQueue, DWORD outQueue) {
    DWORD words[4] = {errors, flags, inQueue, outQueue};
    return bytesOf(words);
}
// Expected bytes for linesState(), 4 + 16 = 20 of them. The queues and errors are fixed at 0, so
// it suits only calls that move no data.
Bytes lines(DWORD modem, DWORD flags) {
    Bytes b = bytesOf(modem);
    Bytes c = commStatus(0, flags, 0, 0);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

// Puts text into the port's own receive ring by way of the loop and waits until it has arrived.
// The length comes from strlen, so a zero byte cannot be sent.
void sendOnLoop(HANDLE h, const char* text) {
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &n, NULL));
    Sleep(50);
}

using CommApiCall = CommApiCallTest;

// Compares the whole record. A handle with access 0 may not read the settings, though it may read
// the timeouts, the mask and the modem status.
TEST_F(CommApiCall, GetCommState) {
    Call api = [](HANDLE h, Bytes& out) {
        DCB d;
        // The filler makes any byte written by a refused call visible; the raw side below produces
        // the same filler when its request is refused.
        std::memset(&d, 0xEE, sizeof d);
        BOOL ok = GetCommState(h, &d);
        out = bytesOf(d);
        return ok;
    };
    Call raw = [](HANDLE h, Bytes& out) {
        BOOL ok = request(h, IOCTL_SERIAL_GET_DCB, std::nullopt, sizeof(DCB), out);
        if (!ok) out.assign(sizeof(DCB), 0xEE);  // the refused request left the record alone
        return ok;
    };
    Call nullRecord = [](HANDLE h, Bytes& out) {
        out.clear();
        return GetCommState(h, NULL);
    };
    // After the result and the error, a row holds its preparation, the expected output and the
    // expected state as read by the function passed last.
    checkCases(
        {
            {"first open's settings", Target::ReadWrite, api, raw, TRUE, kUntouched, nullptr,
             bytesOf(defaultDcb())},
            {"after a change", Target::ReadWrite, api, raw, TRUE, kUntouched,
             [](HANDLE h) {
                 // Only the rate differs from the defaults, so the expected record is built with
                 // the same change.
                 DCB d = changed([](DCB& d) { d.BaudRate = 57600; });
                 EXPECT_TRUE(SetCommState(h, &d));
             },
             bytesOf(changed([](DCB& d) { d.BaudRate = 57600; }))},
            {"handle with access 0", Target::QueryOnly, api, raw, FALSE, ERROR_INVALID_ACCESS},
            {"null record", Target::ReadWrite, nullRecord, getNull(IOCTL_SERIAL_GET_DCB), FALSE,
             ERROR_INVALID_PARAMETER},
            {"closed handle", Target::Closed, api, raw, FALSE, ERROR_INVALID_HANDLE},
            {"invalid handle", Target::Invalid, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        dcbState);
}

// Each row pairs the call with the raw request carrying the same DCB, and the settings are then
// read back to show whether they were taken or kept.
TEST_F(CommApiCall, SetCommState) {
    auto apiWith = [](DCB d) -> Call {
        // SetCommState wants a pointer to a non-const DCB, so the lambda keeps its own copy and
        // must be mutable.
        return [d](HANDLE h, Bytes& out) mutable {
            out.clear();
            return SetCommState(h, &d);
        };
    };
    auto rawWith = [](DCB d) { return set(IOCTL_SERIAL_SET_DCB, bytesOf(d)); };
    // Changes five fields at once, each away from its default, so a field lost on the way to the
    // driver shows in the record read back.
    DCB fast = changed([](DCB& d) {
        d.BaudRate = CBR_115200;
        d.Parity = EVENPARITY;
        d.StopBits = TWOSTOPBITS;
        d.ByteSize = 7;
        d.fOutxCtsFlow = 1;
    });
    DCB nineBits = changed([](DCB& d) { d.ByteSize = 9; });
    DCB oddRate = changed([](DCB& d) { d.BaudRate = 12345; });
    // 0x11 is the default XonChar already, so in effect only XoffChar moves, from 0x13.
    DCB sameFlowChars = changed([](DCB& d) { d.XonChar = d.XoffChar = 0x11; });
    Call nullRecord = [](HANDLE h, Bytes& out) {
        out.clear();
        return SetCommState(h, NULL);
    };
    // The refused rows expect the defaults although the first row sets 115200 baud, so the
    // settings have to start afresh for each row. The state is read through the read/write handle
    // even when the target is another one, since a handle with access 0 could not read it.
    checkCases(
        {
            {"115200 7E2 with CTS flow, read back", Target::ReadWrite, apiWith(fast), rawWith(fast),
             TRUE, kUntouched, nullptr, std::nullopt, bytesOf(fast)},
            {"9 data bits refused, settings kept", Target::ReadWrite, apiWith(nineBits),
             rawWith(nineBits), FALSE, ERROR_INVALID_PARAMETER, nullptr, std::nullopt,
             bytesOf(defaultDcb())},
            {"a rate the UART has not", Target::ReadWrite, apiWith(oddRate), rawWith(oddRate),
             FALSE, ERROR_INVALID_PARAMETER, nullptr, std::nullopt, bytesOf(defaultDcb())},
            // The driver takes the flow characters as given.
            {"XonChar equal to XoffChar", Target::ReadWrite, apiWith(sameFlowChars),
             rawWith(sameFlowChars), TRUE, kUntouched, nullptr, std::nullopt,
             bytesOf(sameFlowChars)},
            {"null record", Target::ReadWrite, nullRecord, set(IOCTL_SERIAL_SET_DCB, std::nullopt),
             FALSE, ERROR_INVALID_PARAMETER},
            {"handle with access 0", Target::QueryOnly, apiWith(fast), rawWith(fast), FALSE,
             ERROR_INVALID_ACCESS, nullptr, std::nullopt, bytesOf(defaultDcb())},
            {"closed handle", Target::Closed, apiWith(fast), rawWith(fast), FALSE,
             ERROR_INVALID_HANDLE},
            {"invalid handle", Target::Invalid, apiWith(fast), rawWith(fast), FALSE,
             ERROR_INVALID_HANDLE},
        },
        dcbState);
}

// Setting needs a handle with write access, while reading the timeouts works with access 0 too.
TEST_F(CommApiCall, CommTimeouts) {
    // Five different values, so two fields exchanged on the way would be noticed.
    COMMTIMEOUTS t = {1, 2, 3, 4, 5};
    Call setApi = [t](HANDLE h, Bytes& out) mutable {
        out.clear();
        return SetCommTimeouts(h, &t);
    };
    Call setRaw = set(IOCTL_SERIAL_SET_TIMEOUTS, bytesOf(t));
    Call getApi = [](HANDLE h, Bytes& out) {
        COMMTIMEOUTS got = {9, 9, 9, 9, 9};
        BOOL ok = GetCommTimeouts(h, &got);
        // On failure both sides give an empty output, which keeps the filler values out of the
        // comparison.
        out = ok ? bytesOf(got) : Bytes{};
        return ok;
    };
    Call getRaw = [](HANDLE h, Bytes& out) {
        // 20 bytes are the five DWORDs of COMMTIMEOUTS.
        BOOL ok = request(h, IOCTL_SERIAL_GET_TIMEOUTS, std::nullopt, 20, out);
        if (!ok) out.clear();
        return ok;
    };
    Call setNull = [](HANDLE h, Bytes& out) {
        out.clear();
        return SetCommTimeouts(h, NULL);
    };
    Call getNullApi = [](HANDLE h, Bytes& out) {
        out.clear();
        return GetCommTimeouts(h, NULL);
    };
    // Has to differ from t in every field, so that the rows which must not change the timeouts
    // cannot pass by chance.
    COMMTIMEOUTS other = {MAXDWORD, 0, 0, 0, 0};
    // The order of the rows matters. The timeouts outlive a row, unlike the DCB: the second row
    // sets other, and the two access 0 rows after it expect to find it without any preparation of
    // their own.
    checkCases(
        {
            {"set, read back", Target::ReadWrite, setApi, setRaw, TRUE, kUntouched, nullptr,
             std::nullopt, bytesOf(t)},
            {"get after another application set them", Target::ReadWrite, getApi, getRaw, TRUE,
             kUntouched, [other](HANDLE h) mutable { EXPECT_TRUE(SetCommTimeouts(h, &other)); },
             bytesOf(other)},
            {"get on a handle with access 0", Target::QueryOnly, getApi, getRaw, TRUE, kUntouched,
             nullptr, bytesOf(other)},
            {"set on a handle with access 0", Target::QueryOnly, setApi, setRaw, FALSE,
             ERROR_INVALID_ACCESS, nullptr, std::nullopt, bytesOf(other)},
            {"set from a null record", Target::ReadWrite, setNull,
             set(IOCTL_SERIAL_SET_TIMEOUTS, std::nullopt), FALSE, ERROR_INVALID_PARAMETER},
            {"get into a null record", Target::ReadWrite, getNullApi,
             getNull(IOCTL_SERIAL_GET_TIMEOUTS), FALSE, ERROR_INVALID_PARAMETER},
            {"closed handle", Target::Closed, setApi, setRaw, FALSE, ERROR_INVALID_HANDLE},
        },
        timeoutsState);
}

// Unlike the settings and the timeouts, the mask may be set through a handle with access 0,
// because it affects that handle alone.
TEST_F(CommApiCall, CommMask) {
    // Three separate bits, so a mask cut down to one event would not read back equal.
    const DWORD mask = EV_RXCHAR | EV_CTS | EV_RING;
    Call setApi = [mask](HANDLE h, Bytes& out) {
        out.clear();
        return SetCommMask(h, mask);
    };
    Call setRaw = set(IOCTL_SERIAL_SET_WAIT_MASK, word(mask));
    Call getApi = [](HANDLE h, Bytes& out) {
        // The raw side uses the same filler when refused, so an untouched word compares equal on
        // both sides.
        DWORD got = 0xEEEE;
        BOOL ok = GetCommMask(h, &got);
        out = bytesOf(got);
        return ok;
    };
    Call getRaw = [](HANDLE h, Bytes& out) {
        BOOL ok = request(h, IOCTL_SERIAL_GET_WAIT_MASK, std::nullopt, 4, out);
        if (!ok) out = word(0xEEEE);
        return ok;
    };
    Call getNullApi = [](HANDLE h, Bytes& out) {
        out.clear();
        return GetCommMask(h, NULL);
    };
    // The mask starts at 0 for each row: the access 0 rows expect 0 although the row before them
    // has set EV_TXEMPTY.
    checkCases(
        {
            {"set, read back", Target::ReadWrite, setApi, setRaw, TRUE, kUntouched, nullptr,
             std::nullopt, word(mask)},
            {"get", Target::ReadWrite, getApi, getRaw, TRUE, kUntouched,
             [](HANDLE h) { EXPECT_TRUE(SetCommMask(h, EV_TXEMPTY)); }, word(EV_TXEMPTY)},
            // A handle's mask is its own: the read/write handle's stays 0.
            {"set on a handle with access 0", Target::QueryOnly, setApi, setRaw, TRUE, kUntouched,
             nullptr, std::nullopt, word(0)},
            {"get on a handle with access 0", Target::QueryOnly, getApi, getRaw, TRUE, kUntouched,
             nullptr, word(0)},
            {"get into null", Target::ReadWrite, getNullApi, getNull(IOCTL_SERIAL_GET_WAIT_MASK),
             FALSE, ERROR_INVALID_PARAMETER},
            {"closed handle", Target::Closed, setApi, setRaw, FALSE, ERROR_INVALID_HANDLE},
        },
        maskState);
}

// Reading the lines needs no access right, so the access 0 row expects the same word as the
// read/write row.
TEST_F(CommApiCall, GetCommModemStatus) {
    Call api = [](HANDLE h, Bytes& out) {
        // A call on a closed handle must leave this value in place; the raw side puts in the same
        // one when its request is refused.
        DWORD status = 0xEEEE;
        BOOL ok = GetCommModemStatus(h, &status);
        out = bytesOf(status);
        return ok;
    };
    Call raw = [](HANDLE h, Bytes& out) {
        BOOL ok = request(h, IOCTL_SERIAL_GET_MODEMSTATUS, std::nullopt, 4, out);
        if (!ok) out = word(0xEEEE);
        return ok;
    };
    Call nullWord = [](HANDLE h, Bytes& out) {
        out.clear();
        return GetCommModemStatus(h, NULL);
    };
    // On the loop RTS feeds CTS, and DTR feeds both DSR and RLSD. A first open turns RTS and DTR
    // on, so these three are on and ring is not.
    const DWORD allOn = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    // No state reader is passed, since the call changes nothing and its output is already the
    // status. The short sleeps let the lines follow the open before they are read.
    checkCases(
        {
            {"loopback with DTR and RTS on", Target::ReadWrite, api, raw, TRUE, kUntouched,
             [](HANDLE) { Sleep(5); }, word(allOn)},
            {"RTS off: CTS off", Target::ReadWrite, api, raw, TRUE, kUntouched,
             [](HANDLE h) {
                 // Only CTS follows RTS, so DSR and RLSD must stay on.
                 EXPECT_TRUE(EscapeCommFunction(h, CLRRTS));
                 Sleep(5);
             },
             word(MS_DSR_ON | MS_RLSD_ON)},
            {"handle with access 0", Target::QueryOnly, api, raw, TRUE, kUntouched,
             [](HANDLE) { Sleep(5); }, word(allOn)},
            {"null word", Target::ReadWrite, nullWord, getNull(IOCTL_SERIAL_GET_MODEMSTATUS), FALSE,
             ERROR_INVALID_PARAMETER},
            {"closed handle", Target::Closed, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        nullptr);
}

// The record is compared between the two paths and not with fixed contents; the run at the end
// adds two loose checks on its values.
TEST_F(CommApiCall, GetCommProperties) {
    Call api = [](HANDLE h, Bytes& out) {
        COMMPROP p;
        std::memset(&p, 0xEE, sizeof p);
        BOOL ok = GetCommProperties(h, &p);
        out = ok ? bytesOf(p) : Bytes{};
        return ok;
    };
    Call raw = [](HANDLE h, Bytes& out) {
        // 64 has to equal sizeof(COMMPROP), because the API side hands over the whole record for
        // comparison.
        BOOL ok = request(h, IOCTL_SERIAL_GET_PROPERTIES, std::nullopt, 64, out);
        if (!ok) out.clear();
        return ok;
    };
    Call nullRecord = [](HANDLE h, Bytes& out) {
        out.clear();
        return GetCommProperties(h, NULL);
    };
    checkCases(
        {
            {"read/write handle", Target::ReadWrite, api, raw, TRUE, kUntouched},
            {"handle with access 0", Target::QueryOnly, api, raw, TRUE, kUntouched},
            {"null record", Target::ReadWrite, nullRecord, getNull(IOCTL_SERIAL_GET_PROPERTIES),
             FALSE, ERROR_INVALID_PARAMETER},
            {"invalid handle", Target::Invalid, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        nullptr);
    // The record is the port's: it names at least the rates an application sets.
    run([] {
        // Access 0 is enough here, as the table above has shown.
        HANDLE h = open(kLoopPort, 0);
        COMMPROP p;
        std::memset(&p, 0, sizeof p);
        ASSERT_TRUE(GetCommProperties(h, &p));
        // Checked loosely on purpose: another driver's rates would pass as long as it names some.
        EXPECT_GE(p.dwMaxBaud, 1u);
        EXPECT_NE(p.dwSettableBaud, 0u);
        CloseHandle(h);
    });
}

// The settings are read afterwards to compare what the call and the request leave behind.
TEST_F(CommApiCall, SetupComm) {
    Call api = [](HANDLE h, Bytes& out) {
        out.clear();
        return SetupComm(h, 4096, 1024);
    };
    // Receive size first and transmit size second, in the order of SetupComm's parameters.
    DWORD sizes[2] = {4096, 1024};
    Call raw = set(IOCTL_SERIAL_SET_QUEUE_SIZE, bytesOf(sizes));
    checkCases(
        {
            // The ring keeps its 2048 bytes; the request is taken and changes nothing.
            {"queue sizes", Target::ReadWrite, api, raw, TRUE, kUntouched},
            {"handle with access 0", Target::QueryOnly, api, raw, FALSE, ERROR_INVALID_ACCESS},
            {"closed handle", Target::Closed, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        dcbState);
}

// The effect is seen only on the loop: a character sent comes back and raises the receive count
// from 0 to 1, and a refused call leaves it at 0.
TEST_F(CommApiCall, TransmitCommChar) {
    Call api = [](HANDLE h, Bytes& out) {
        out.clear();
        return TransmitCommChar(h, 'A');
    };
    // The request's input is the single character, one byte long.
    Call raw = set(IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes{'A'});
    checkCases(
        {
            {"the character comes back on the loop", Target::ReadWrite, api, raw, TRUE, kUntouched,
             nullptr, std::nullopt, commStatus(0, 0, 1, 0)},
            {"handle with access 0", Target::QueryOnly, api, raw, FALSE, ERROR_INVALID_ACCESS,
             nullptr, std::nullopt, commStatus(0, 0, 0, 0)},
            {"closed handle", Target::Closed, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        settledCommStatus);
}

// Each function code is paired with its own request, and the modem lines and hold flags are read
// afterwards. The line changes are visible because the loop feeds the port's outputs back to its
// inputs.
TEST_F(CommApiCall, EscapeCommFunction) {
    auto escape = [](DWORD function) -> Call {
        return [function](HANDLE h, Bytes& out) {
            out.clear();
            return EscapeCommFunction(h, function);
        };
    };
    // These requests carry no record, so the input buffer is null.
    auto code = [](DWORD c) { return set(c, std::nullopt); };
    // Makes a preparation that sets changed defaults on the port before the call under test.
    auto withDcb = [](void (*change)(DCB&)) {
        return [change](HANDLE h) {
            DCB d = changed(change);
            EXPECT_TRUE(SetCommState(h, &d));
        };
    };
    // Brings the port into the opposite state first. SETRTS on a fresh port would change nothing
    // that can be seen, as RTS is already on; after CLRRTS the return of CTS proves it.
    auto first = [](DWORD function) {
        return [function](HANDLE h) { EXPECT_TRUE(EscapeCommFunction(h, function)); };
    };
    const DWORD allOn = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    // Both bits are expected together, 0x18 in all, once SETXOFF is taken with XON/XOFF on.
    const DWORD xoffHeld = 0x08 | 0x10;  // fXoffHold, fXoffSent
    // Without XON/XOFF, SETXOFF succeeds but sets no hold flag. Under a handshake the driver owns
    // the line, so a manual change is refused and the lines stay on. The value 7 lies between
    // valid codes, so a plain range check would not be enough to refuse it.
    checkCases(
        {
            {"CLRRTS", Target::ReadWrite, escape(CLRRTS), code(IOCTL_SERIAL_CLR_RTS), TRUE,
             kUntouched, nullptr, std::nullopt, lines(MS_DSR_ON | MS_RLSD_ON, 0)},
            {"SETRTS", Target::ReadWrite, escape(SETRTS), code(IOCTL_SERIAL_SET_RTS), TRUE,
             kUntouched, first(CLRRTS), std::nullopt, lines(allOn, 0)},
            {"CLRDTR", Target::ReadWrite, escape(CLRDTR), code(IOCTL_SERIAL_CLR_DTR), TRUE,
             kUntouched, nullptr, std::nullopt, lines(MS_CTS_ON, 0)},
            {"SETDTR", Target::ReadWrite, escape(SETDTR), code(IOCTL_SERIAL_SET_DTR), TRUE,
             kUntouched, first(CLRDTR), std::nullopt, lines(allOn, 0)},
            {"SETXOFF with XON/XOFF on", Target::ReadWrite, escape(SETXOFF),
             code(IOCTL_SERIAL_SET_XOFF), TRUE, kUntouched,
             withDcb([](DCB& d) { d.fOutX = d.fInX = 1; }), std::nullopt, lines(allOn, xoffHeld)},
            {"SETXON ends it", Target::ReadWrite, escape(SETXON), code(IOCTL_SERIAL_SET_XON), TRUE,
             kUntouched,
             [](HANDLE h) {
                 // Flow control has to be on before SETXOFF can set the hold flags; SETXON must
                 // then bring them from 0x18 back to 0.
                 DCB d = changed([](DCB& d) { d.fOutX = d.fInX = 1; });
                 EXPECT_TRUE(SetCommState(h, &d));
                 EXPECT_TRUE(EscapeCommFunction(h, SETXOFF));
             },
             std::nullopt, lines(allOn, 0)},
            {"SETXOFF without XON/XOFF: nothing", Target::ReadWrite, escape(SETXOFF),
             code(IOCTL_SERIAL_SET_XOFF), TRUE, kUntouched, nullptr, std::nullopt, lines(allOn, 0)},
            {"SETBREAK", Target::ReadWrite, escape(SETBREAK), code(IOCTL_SERIAL_SET_BREAK_ON), TRUE,
             kUntouched},
            {"CLRBREAK", Target::ReadWrite, escape(CLRBREAK), code(IOCTL_SERIAL_SET_BREAK_OFF),
             TRUE, kUntouched, first(SETBREAK)},
            {"SETDTR under DTR handshake", Target::ReadWrite, escape(SETDTR),
             code(IOCTL_SERIAL_SET_DTR), FALSE, ERROR_INVALID_PARAMETER,
             withDcb([](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; })},
            {"CLRRTS under RTS handshake", Target::ReadWrite, escape(CLRRTS),
             code(IOCTL_SERIAL_CLR_RTS), FALSE, ERROR_INVALID_PARAMETER,
             withDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }), std::nullopt,
             lines(allOn, 0)},
            {"a function that is none of the eight", Target::ReadWrite, escape(7), refusedHere,
             FALSE, ERROR_INVALID_PARAMETER, nullptr, std::nullopt, lines(allOn, 0)},
            {"handle with access 0", Target::QueryOnly, escape(CLRDTR), code(IOCTL_SERIAL_CLR_DTR),
             FALSE, ERROR_INVALID_ACCESS, nullptr, std::nullopt, lines(allOn, 0)},
            {"closed handle", Target::Closed, escape(SETDTR), code(IOCTL_SERIAL_SET_DTR), FALSE,
             ERROR_INVALID_HANDLE},
        },
        linesState);
}

// Covers the dedicated break calls, which must act like the SETBREAK and CLRBREAK requests.
TEST_F(CommApiCall, SetCommBreakAndClearCommBreak) {
    // Both functions take just a handle, so one wrapper serves for both.
    auto call = [](BOOL (*f)(HANDLE)) -> Call {
        return [f](HANDLE h, Bytes& out) {
            out.clear();
            return f(h);
        };
    };
    // Starts a break so that ClearCommBreak has one to end.
    auto breakAfter = [](HANDLE h) { EXPECT_TRUE(SetCommBreak(h)); };
    checkCases(
        {
            {"SetCommBreak", Target::ReadWrite, call(SetCommBreak),
             set(IOCTL_SERIAL_SET_BREAK_ON, std::nullopt), TRUE, kUntouched},
            {"ClearCommBreak", Target::ReadWrite, call(ClearCommBreak),
             set(IOCTL_SERIAL_SET_BREAK_OFF, std::nullopt), TRUE, kUntouched, breakAfter},
            {"SetCommBreak, access 0", Target::QueryOnly, call(SetCommBreak),
             set(IOCTL_SERIAL_SET_BREAK_ON, std::nullopt), FALSE, ERROR_INVALID_ACCESS},
            {"ClearCommBreak, closed", Target::Closed, call(ClearCommBreak),
             set(IOCTL_SERIAL_SET_BREAK_OFF, std::nullopt), FALSE, ERROR_INVALID_HANDLE},
        },
        linesState);
}

// Every row that reaches the port starts with three bytes held, so the receive count afterwards
// tells whether the purge touched the ring.
TEST_F(CommApiCall, PurgeComm) {
    auto purge = [](DWORD flags) -> Call {
        return [flags](HANDLE h, Bytes& out) {
            out.clear();
            return PurgeComm(h, flags);
        };
    };
    // The request takes the flags as one DWORD, unchanged from the API's argument.
    auto raw = [](DWORD flags) { return set(IOCTL_SERIAL_PURGE, word(flags)); };
    auto threeHeld = [](HANDLE h) { sendOnLoop(h, "abc"); };
    // Only PURGE_RXCLEAR takes the count from 3 to 0; the other three flags together, or none,
    // leave it at 3. The preparation writes, so it needs the read/write handle even in the row
    // whose call goes through access 0.
    checkCases(
        {
            {"receive clear empties the ring", Target::ReadWrite, purge(PURGE_RXCLEAR),
             raw(PURGE_RXCLEAR), TRUE, kUntouched, threeHeld, std::nullopt, commStatus(0, 0, 0, 0)},
            {"aborts and transmit clear keep it", Target::ReadWrite,
             purge(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR),
             raw(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR), TRUE, kUntouched, threeHeld,
             std::nullopt, commStatus(0, 0, 3, 0)},
            {"no flags", Target::ReadWrite, purge(0), raw(0), TRUE, kUntouched, threeHeld,
             std::nullopt, commStatus(0, 0, 3, 0)},
            {"handle with access 0", Target::QueryOnly, purge(PURGE_RXCLEAR), raw(PURGE_RXCLEAR),
             FALSE, ERROR_INVALID_ACCESS, threeHeld, std::nullopt, commStatus(0, 0, 3, 0)},
            {"closed handle", Target::Closed, purge(PURGE_RXCLEAR), raw(PURGE_RXCLEAR), FALSE,
             ERROR_INVALID_HANDLE},
        },
        commStatusState);
}

// The API splits one 16-byte reply into the error word and COMSTAT; the test joins them again to
// compare with the request's reply.
TEST_F(CommApiCall, ClearCommError) {
    Call api = [](HANDLE h, Bytes& out) {
        DWORD errors = 0xEEEEEEEE;
        COMSTAT stat;
        std::memset(&stat, 0xEE, sizeof stat);
        BOOL ok = ClearCommError(h, &errors, &stat);
        // The error word goes first and the 12 bytes of COMSTAT follow, giving the 16 bytes in the
        // request's order.
        out = bytesOf(errors);
        Bytes s = bytesOf(stat);
        out.insert(out.end(), s.begin(), s.end());
        return ok;
    };
    Call raw = [](HANDLE h, Bytes& out) {
        BOOL ok = request(h, IOCTL_SERIAL_GET_COMMSTATUS, std::nullopt, 16, out);
        if (!ok) out.assign(16, 0xEE);  // nothing written
        return ok;
    };
    Call nullPointers = [](HANDLE h, Bytes& out) {
        out.clear();
        return ClearCommError(h, NULL, NULL);
    };
    // The request still gets its full buffer and only the test's copy is dropped, since the API
    // has nowhere to put the reply when both pointers are null.
    Call rawNoOutput = [raw](HANDLE h, Bytes& out) {
        BOOL ok = raw(h, out);
        out.clear();
        return ok;
    };
    checkCases(
        {
            {"bytes held", Target::ReadWrite, api, raw, TRUE, kUntouched,
             [](HANDLE h) { sendOnLoop(h, "xyz"); }, commStatus(0, 0, 3, 0)},
            {"XOFF hold", Target::ReadWrite, api, raw, TRUE, kUntouched,
             [](HANDLE h) {
                 // Only fOutX is on here, without fInX, and that is enough for SETXOFF to set both
                 // hold flags, 0x18.
                 DCB d = changed([](DCB& d) { d.fOutX = 1; });
                 EXPECT_TRUE(SetCommState(h, &d));
                 EXPECT_TRUE(EscapeCommFunction(h, SETXOFF));
             },
             commStatus(0, 0x18, 0, 0)},
            {"without the error word and COMSTAT", Target::ReadWrite, nullPointers, rawNoOutput,
             TRUE, kUntouched},
            {"handle with access 0", Target::QueryOnly, api, raw, FALSE, ERROR_INVALID_ACCESS},
            {"closed handle", Target::Closed, api, raw, FALSE, ERROR_INVALID_HANDLE},
        },
        nullptr);
}

// Line errors are reported once: the next call finds none.
TEST_F(CommApiTest, ClearCommErrorReportsLineErrorsOnce) {
    run([] {
        // COM3: and COM4: are joined by a null-modem cable; COM3: listens at another format.
        HANDLE a = open(TEXT("COM3:"), GENERIC_READ | GENERIC_WRITE);
        HANDLE b = open(TEXT("COM4:"), GENERIC_READ | GENERIC_WRITE);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        ASSERT_NE(b, INVALID_HANDLE_VALUE);
        // Only COM3: is changed. COM4: keeps the defaults and sends without a parity bit, so the
        // receiver finds something else in that place.
        DCB even = changed([](DCB& d) { d.Parity = EVENPARITY; });
        ASSERT_TRUE(SetCommState(a, &even));
        // The first round takes the errors through ClearCommError and the second through the raw
        // request. After either one, a further call must find 0, so both ways of reading consume
        // the errors.
        for (int round = 0; round < 2; ++round) {
            DWORD n = 0;
            ASSERT_TRUE(WriteFile(b, "\x01\x07", 2, &n, NULL));
            Sleep(50);
            DWORD errors = 0;
            COMSTAT stat;
            Bytes raw;
            if (round == 0) {
                ASSERT_TRUE(ClearCommError(a, &errors, &stat));
            } else {
                ASSERT_TRUE(request(a, IOCTL_SERIAL_GET_COMMSTATUS, std::nullopt, 16, raw));
                // The error word is the first of the reply's four words.
                std::memcpy(&errors, raw.data(), 4);
            }
            // Either flag will do, since a mismatch of formats can show up in the parity bit or in
            // the stop bit.
            EXPECT_NE(errors & (CE_RXPARITY | CE_FRAME), 0u) << "round " << round;
            // COMSTAT may be left out when only the errors are wanted.
            EXPECT_TRUE(ClearCommError(a, &errors, NULL));
            EXPECT_EQ(errors, 0u) << "round " << round;
            // Drops the bytes received in this round, so the next one starts with an empty ring.
            ASSERT_TRUE(PurgeComm(a, PURGE_RXCLEAR));
        }
        CloseHandle(a);
        CloseHandle(b);
    });
}

// Opens each port through the API and then through the device manager; both must agree on success
// and on the last error.
TEST_F(CommApiTest, OpeningAPort) {
    struct Case {
        const char* name;
        const WCHAR* port;
        DWORD access;
        bool ownerOpen;  // a read/write handle of COM2: is open already
        bool opens;
        DWORD error;
    };
    // A row that opens expects kUntouched, so a successful open must leave the last error alone.
    // With an owner present, GENERIC_READ is refused and access 0 is let in.
    const Case cases[] = {
        {"read and write", TEXT("COM2:"), GENERIC_READ | GENERIC_WRITE, false, true, kUntouched},
        {"names in any case", TEXT("com2:"), GENERIC_READ, false, true, kUntouched},
        {"second reader refused", TEXT("COM2:"), GENERIC_READ, true, false, ERROR_INVALID_ACCESS},
        {"access 0 beside the owner", TEXT("COM2:"), 0, true, true, kUntouched},
        {"no such port", TEXT("COM9:"), GENERIC_READ, false, false, ERROR_FILE_NOT_FOUND},
        {"a port of no library", TEXT("COM1:"), GENERIC_READ, false, false, ERROR_NOT_SUPPORTED},
        {"null name", NULL, GENERIC_READ, false, false, ERROR_INVALID_PARAMETER},
    };
    run([&] {
        sim::DeviceManager& dm = sim::Device::current().devices();
        for (const Case& c : cases) {
            HANDLE owner = c.ownerOpen ? open(TEXT("COM2:"), GENERIC_READ | GENERIC_WRITE) : NULL;
            // Set after the owner's open, so that only the open under test can change it.
            SetLastError(kUntouched);
            HANDLE h = open(c.port, c.access);
            // Taken before the checks and the close, which might change it.
            DWORD error = GetLastError();
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
            // This handle must be gone before the manager's open below; in the read and write row
            // it would itself be the owner that makes a second open fail.
            if (h != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(h)) << c.name;
            }
            // The null name is tried through the API only, as there is no string to convert.
            if (c.port) {  // the device manager's own open ends alike
                SetLastError(kUntouched);
                std::uint32_t raw = dm.open(sim::toUtf8(c.port), c.access, 0);
                // The manager reports failure as 0, where the API gives INVALID_HANDLE_VALUE.
                EXPECT_EQ(raw != 0, c.opens) << c.name;
                EXPECT_EQ(GetLastError(), c.error) << c.name;
                if (raw) dm.close(raw);
            }
            // Frees COM2: for the next row, which may expect to find it without an owner.
            if (owner) CloseHandle(owner);
        }
    });
}

// A handle is good for one close: the second is refused with ERROR_INVALID_HANDLE, like a handle
// that never was valid.
TEST_F(CommApiTest, CloseHandle) {
    run([] {
        HANDLE h = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        SetLastError(kUntouched);
        EXPECT_TRUE(CloseHandle(h));
        // A successful close must not touch the last error.
        EXPECT_EQ(GetLastError(), kUntouched);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The port is free again for a new owner.
        h = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        // A second owner would be refused, so this open succeeds only if the first close really
        // released the port.
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    });
}

// ReadFile and WriteFile against the device manager's stream calls.
TEST_F(CommApiCall, ReadFileAndWriteFile) {
    // The API handle and the manager's number are the same value. The cast goes through uintptr_t
    // because a pointer may be wider than 32 bits on the host.
    auto dmHandle = [](HANDLE h) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
    };
    Call write = [](HANDLE h, Bytes& out) {
        // The filler shows that the count is written even on failure: the closed handle row
        // expects 0 there.
        DWORD n = 0xEEEE;
        BOOL ok = WriteFile(h, "hello", 5, &n, NULL);
        out = bytesOf(n);
        return ok;
    };
    Call rawWrite = [dmHandle](HANDLE h, Bytes& out) {
        std::uint32_t n = sim::Device::current().devices().write(dmHandle(h), "hello", 5);
        // The manager returns 0xFFFFFFFF for failure, which WriteFile turns into FALSE with a
        // count of 0; the same is done here to make the outputs comparable.
        out = bytesOf(static_cast<DWORD>(n == 0xFFFFFFFFu ? 0 : n));
        return n != 0xFFFFFFFFu ? TRUE : FALSE;
    };
    Call read = [](HANDLE h, Bytes& out) {
        char buffer[8] = {0};
        DWORD n = 0xEEEE;
        BOOL ok = ReadFile(h, buffer, 5, &n, NULL);
        out = bytesOf(n);
        // The bytes follow the count and are added only after a successful read, so the buffer's
        // unused rest stays out of the comparison.
        out.insert(out.end(), buffer, buffer + (ok ? n : 0));
        return ok;
    };
    Call rawRead = [dmHandle](HANDLE h, Bytes& out) {
        char buffer[8] = {0};
        std::uint32_t n = sim::Device::current().devices().read(dmHandle(h), buffer, 5);
        // The failure value must become 0 before it is used as a length; otherwise the insert
        // below would run far past the 8-byte buffer.
        DWORD got = n == 0xFFFFFFFFu ? 0 : n;
        out = bytesOf(got);
        out.insert(out.end(), buffer, buffer + got);
        return n != 0xFFFFFFFFu ? TRUE : FALSE;
    };
    // Without an overlapped record the count is required. The row expects an empty ring
    // afterwards, so the refusal must come before anything is sent.
    Call nullCount = [](HANDLE h, Bytes& out) {
        out.clear();
        return WriteFile(h, "hello", 5, NULL, NULL);
    };
    auto held = [](HANDLE h) { sendOnLoop(h, "hello"); };
    // MAXDWORD with two zeros makes a read return at once with what is there; an empty ring then
    // gives TRUE and a count of 0.
    auto noWait = [](HANDLE h) {
        COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(h, &t));
    };
    Bytes five = bytesOf(static_cast<DWORD>(5));
    Bytes helloRead = five;
    // The expected output is 4 bytes of count and 5 letters, 9 bytes in all.
    helloRead.insert(helloRead.end(), {'h', 'e', 'l', 'l', 'o'});
    // The read takes exactly the 5 bytes held, which leaves the ring at 0, while the write leaves
    // 5 there once they have come round. The reader waits first because the bytes need time on the
    // line.
    checkCases(
        {
            {"write goes round the loop", Target::ReadWrite, write, rawWrite, TRUE, kUntouched,
             nullptr, five, commStatus(0, 0, 5, 0)},
            {"read what is held", Target::ReadWrite, read, rawRead, TRUE, kUntouched, held,
             helloRead, commStatus(0, 0, 0, 0)},
            {"read with nothing held, no wait", Target::ReadWrite, read, rawRead, TRUE, kUntouched,
             noWait, bytesOf(static_cast<DWORD>(0))},
            {"write without a count", Target::ReadWrite, nullCount, refusedHere, FALSE,
             ERROR_INVALID_PARAMETER, nullptr, std::nullopt, commStatus(0, 0, 0, 0)},
            {"write on a closed handle", Target::Closed, write, rawWrite, FALSE,
             ERROR_INVALID_HANDLE, nullptr, bytesOf(static_cast<DWORD>(0))},
            {"read on a closed handle", Target::Closed, read, rawRead, FALSE, ERROR_INVALID_HANDLE,
             nullptr, bytesOf(static_cast<DWORD>(0))},
        },
        settledCommStatus);
}

// A read with nothing coming ends at its total timeout, in virtual time.
TEST_F(CommApiTest, ReadFileEndsAtItsTimeout) {
    run([this] {
        HANDLE h = open(kLoopPort, GENERIC_READ | GENERIC_WRITE);
        // The interval timeout is 0 and so plays no part; the end comes from the multiplier 10 and
        // the constant 250 alone.
        COMMTIMEOUTS t = {0, 10, 250, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(h, &t));
        char buffer[10];
        // A value other than 0, so the check below shows that the call wrote the count. A timeout
        // counts as success with nothing read.
        DWORD n = 99;
        sim::Nanos start = now();
        DWORD tickStart = GetTickCount();
        ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, NULL));
        sim::Nanos took = now() - start;
        EXPECT_EQ(n, 0u);
        EXPECT_GE(took, 350 * sim::kMillisecond);  // 10 ms x 10 bytes + 250 ms
        // Less than 1 ms of excess is allowed, so a wait that adds even one further millisecond
        // fails.
        EXPECT_LT(took, 351 * sim::kMillisecond);
        // The tick count has to advance with the same clock that timed the read.
        EXPECT_EQ(GetTickCount() - tickStart, 350u);
        CloseHandle(h);
    });
}

// Each application thread has its own last error.
TEST_F(CommApiTest, LastErrorIsPerThread) {
    DWORD seenByFirst = 0, seenBySecond = 0;
    // The first thread sleeps with 5 as its error while the second sets 7 and then fails an open.
    // If the value were shared, the first would wake to find ERROR_FILE_NOT_FOUND.
    sim::ThreadId a = spawn("first", [&] {
        SetLastError(5);
        Sleep(10);
        seenByFirst = GetLastError();
    });
    sim::ThreadId b = spawn("second", [&] {
        // The failing open must replace this 7, which shows that the error lands in the calling
        // thread.
        SetLastError(7);
        HANDLE h = open(TEXT("COM9:"), 0);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        seenBySecond = GetLastError();
    });
    // Both threads write to locals captured by reference, so they must end before the values are
    // read and the test returns.
    finish(a);
    finish(b);
    EXPECT_EQ(seenByFirst, 5u);
    EXPECT_EQ(seenBySecond, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace zan::test
