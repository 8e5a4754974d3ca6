// The bring-up program "zanbringup.exe": checks for a board with a loopback plug on a COM port
// (TX to RX, RTS to CTS, DTR to DSR and DCD) and a printer on the parallel port, written as an
// application writes them, against the platform's serial API. Every check prints one line,
// "PASS" or "FAIL", what was checked and what was seen; a summary line ends the run, and the
// exit code is the number of failed checks.
//
//   zanbringup [COMn: [LPTn:]]      (default COM2: LPT1:)
//
// The same source is the acceptance test on the device (the SDK's headers, the functions from
// the kernel core library) and a test in `make test` on the simulated default board (the
// project's stand-in headers of sdk/include, built with zan_add_ce_application). C++98.
#include <pegdpar.h>
#include <stdio.h>
#include <windows.h>

namespace {

// The line end goes through the format's %c: the compiler turns printf("%s\n") into puts,
// which the core library does not export.
void PrintLine(const char* text) {
    printf("%s%c", text, '\n');
}

HANDLE OpenDevice(const WCHAR* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, 0);
}

void ZeroBytes(void* block, DWORD size) {
    BYTE* p = static_cast<BYTE*>(block);
    for (DWORD i = 0; i < size; ++i) p[i] = 0;
}

// ---------------------------------------------------------------------------------------------
// Output lines
// ---------------------------------------------------------------------------------------------
struct Line {
    char Text[200];
    DWORD Length;
};

void LineStart(Line* line) {
    line->Length = 0;
    line->Text[0] = 0;
}

void LineAdd(Line* line, const char* text) {
    while (*text && line->Length + 1 < sizeof line->Text) line->Text[line->Length++] = *text++;
    line->Text[line->Length] = 0;
}

void LineAddWide(Line* line, const WCHAR* text) {
    char c[2] = {0, 0};
    for (; *text; ++text) {
        c[0] = *text < 0x80 ? static_cast<char>(*text) : '?';
        LineAdd(line, c);
    }
}

void LineAddNumber(Line* line, DWORD value, DWORD radix) {
    char digits[12];
    int n = 0;
    do {
        DWORD d = value % radix;
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= radix;
    } while (value != 0);
    char c[2] = {0, 0};
    if (radix == 16) LineAdd(line, "0x");
    while (n > 0) {
        c[0] = digits[--n];
        LineAdd(line, c);
    }
}

struct Tally {
    DWORD Checks;
    DWORD Failed;
};

// Prints "PASS  what: seen" or "FAIL  what: seen" and counts it.
void Report(Tally* tally, int passed, const Line& what, const Line& seen) {
    Line line;
    LineStart(&line);
    LineAdd(&line, passed ? "PASS  " : "FAIL  ");
    LineAdd(&line, what.Text);
    if (seen.Length) {
        LineAdd(&line, ": ");
        LineAdd(&line, seen.Text);
    }
    PrintLine(line.Text);
    ++tally->Checks;
    if (!passed) ++tally->Failed;
}

void ReportError(Tally* tally, const Line& what) {
    Line seen;
    LineStart(&seen);
    LineAdd(&seen, "error ");
    LineAddNumber(&seen, GetLastError(), 10);
    Report(tally, 0, what, seen);
}

// ---------------------------------------------------------------------------------------------
// Serial port
// ---------------------------------------------------------------------------------------------
struct LineFormat {
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    const char* Name;
};

const LineFormat FORMATS[] = {
    {8, NOPARITY, ONESTOPBIT, "8N1"},    {7, EVENPARITY, ONESTOPBIT, "7E1"},
    {7, ODDPARITY, TWOSTOPBITS, "7O2"},  {8, MARKPARITY, ONESTOPBIT, "8M1"},
    {6, SPACEPARITY, ONESTOPBIT, "6S1"},
};
const DWORD FORMAT_COUNT = sizeof FORMATS / sizeof FORMATS[0];

// The rates of COMMPROP's settable-baud bits that name a whole rate, in the platform's bit
// order; BAUD_USER stands for the card's rates above 115200.
struct RateBit {
    DWORD Bit;
    DWORD Rate;
};
const RateBit RATE_BITS[] = {
    {0x00000001, 75},    {0x00000002, 110},   {0x00000008, 150},   {0x00000010, 300},
    {0x00000020, 600},   {0x00000040, 1200},  {0x00000080, 1800},  {0x00000100, 2400},
    {0x00000200, 4800},  {0x00000400, 7200},  {0x00000800, 9600},  {0x00001000, 14400},
    {0x00002000, 19200}, {0x00004000, 38400}, {0x00040000, 57600}, {0x00020000, 115200},
};
const DWORD RATE_BIT_COUNT = sizeof RATE_BITS / sizeof RATE_BITS[0];
const DWORD BAUD_USER_BIT = 0x10000000;
const DWORD HIGH_RATES[] = {230400, 460800, 921600};
const DWORD HIGH_RATE_COUNT = sizeof HIGH_RATES / sizeof HIGH_RATES[0];

const DWORD RATE_PROBE_BYTES = 8;
const DWORD BLOCK_BYTES = 1024;
const DWORD READ_TIMEOUT_MS = 500;

void MakeDcb(DCB* dcb, DWORD rate, const LineFormat& format) {
    ZeroBytes(dcb, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    dcb->BaudRate = rate;
    dcb->fBinary = TRUE;
    dcb->fParity = format.Parity != NOPARITY;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    dcb->XonLim = 512;
    dcb->XoffLim = 128;
    dcb->ByteSize = format.ByteSize;
    dcb->Parity = format.Parity;
    dcb->StopBits = format.StopBits;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
}

int SetTimeouts(HANDLE port, DWORD readConstantMs) {
    COMMTIMEOUTS t;
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = readConstantMs;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = 0;
    return SetCommTimeouts(port, &t) ? 1 : 0;
}

// Time for count characters of up to 12 bits at the rate, with a margin for the line to
// settle.
DWORD TransferMs(DWORD rate, DWORD count) {
    return count * 12 * 1000 / rate + 200;
}

// Writes count bytes of a pattern fitting the data bits and reads them back through the plug.
// Non-zero when every byte came back unchanged; *received is how many came back.
int Loop(HANDLE port, DWORD rate, BYTE dataBits, DWORD count, DWORD seed, DWORD* received) {
    static BYTE sent[BLOCK_BYTES];
    static BYTE got[BLOCK_BYTES];
    BYTE mask = static_cast<BYTE>((1u << dataBits) - 1);
    for (DWORD i = 0; i < count; ++i) {
        sent[i] = static_cast<BYTE>(((i * 37 + seed * 11 + 5) ^ (i >> 3)) & mask);
        got[i] = 0;
    }
    *received = 0;
    if (!SetTimeouts(port, TransferMs(rate, count))) return 0;
    DWORD written = 0;
    if (!WriteFile(port, sent, count, &written, 0) || written != count) return 0;
    while (*received < count) {
        DWORD n = 0;
        if (!ReadFile(port, got + *received, count - *received, &n, 0) || n == 0) break;
        *received += n;
    }
    if (*received != count) return 0;
    for (DWORD i = 0; i < count; ++i) {
        if (got[i] != sent[i]) return 0;
    }
    return 1;
}

void CheckLoop(Tally* tally, HANDLE port, const WCHAR* name, DWORD rate, const LineFormat& format,
               DWORD count, DWORD seed) {
    Line what;
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " ");
    LineAddNumber(&what, rate, 10);
    LineAdd(&what, " ");
    LineAdd(&what, format.Name);
    LineAdd(&what, ", ");
    LineAddNumber(&what, count, 10);
    LineAdd(&what, " bytes through the plug");

    DCB dcb;
    MakeDcb(&dcb, rate, format);
    if (!SetCommState(port, &dcb)) {
        ReportError(tally, what);
        return;
    }
    DCB back;
    ZeroBytes(&back, sizeof back);
    if (!GetCommState(port, &back) || back.BaudRate != rate || back.ByteSize != format.ByteSize ||
        back.Parity != format.Parity || back.StopBits != format.StopBits) {
        Line seen;
        LineStart(&seen);
        LineAdd(&seen, "settings read back as ");
        LineAddNumber(&seen, back.BaudRate, 10);
        Report(tally, 0, what, seen);
        return;
    }
    DWORD received = 0;
    int ok = Loop(port, rate, format.ByteSize, count, seed, &received);
    Line seen;
    LineStart(&seen);
    LineAddNumber(&seen, received, 10);
    LineAdd(&seen, ok ? " came back unchanged" : " came back, not all unchanged");
    Report(tally, ok, what, seen);
}

DWORD ModemStatus(HANDLE port) {
    DWORD status = 0;
    if (!GetCommModemStatus(port, &status)) return 0xFFFFFFFFu;
    return status;
}

struct LineStep {
    DWORD Function;  // of EscapeCommFunction
    const char* Name;
    DWORD Expected;  // modem status after the step, through the plug
};

// "<port> <step><what follows><expected, in hex>": a line step's check, named.
void LineStepCheck(Line* what, const WCHAR* name, const LineStep* step, const char* follows) {
    LineStart(what);
    LineAddWide(what, name);
    LineAdd(what, " ");
    LineAdd(what, step->Name);
    LineAdd(what, follows);
    LineAddNumber(what, step->Expected, 16);
}

void CheckModemLines(Tally* tally, HANDLE port, const WCHAR* name) {
    const DWORD dsrDcd = MS_DSR_ON | MS_RLSD_ON;
    const LineStep steps[] = {
        {CLRDTR, "DTR off", MS_CTS_ON},
        {CLRRTS, "RTS off", 0},
        {SETDTR, "DTR on", dsrDcd},
        {SETRTS, "RTS on", dsrDcd | MS_CTS_ON},
    };
    for (DWORD i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        Line what;
        LineStepCheck(&what, name, &steps[i], ", modem status ");
        if (!EscapeCommFunction(port, steps[i].Function)) {
            ReportError(tally, what);
            continue;
        }
        Sleep(20);  // the lines settle and the status interrupt is served
        DWORD status = ModemStatus(port);
        DWORD lines = status & (MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON);
        Line seen;
        LineStart(&seen);
        LineAdd(&seen, "read ");
        LineAddNumber(&seen, status, 16);
        Report(tally, status != 0xFFFFFFFFu && lines == steps[i].Expected, what, seen);
    }
}

// A byte through the plug ends a wait for EV_RXCHAR; the wait gives that event only. The wait
// has no time limit, so it starts only once the byte is in (its event is then waiting already):
// a missing plug fails the check instead of stopping the program.
void CheckCommEvent(Tally* tally, HANDLE port, const WCHAR* name) {
    Line what;
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " a byte through the plug ends a wait for EV_RXCHAR");
    DWORD written = 0;
    BYTE byte = 0x5A;
    if (!PurgeComm(port, PURGE_RXCLEAR) || !SetCommMask(port, EV_RXCHAR) ||
        !WriteFile(port, &byte, 1, &written, 0) || written != 1) {
        ReportError(tally, what);
        SetCommMask(port, 0);
        return;
    }
    Sleep(20);  // a character is 1 ms at the rate of the checks before
    DWORD errors = 0;
    COMSTAT stat;
    ZeroBytes(&stat, sizeof stat);
    Line seen;
    LineStart(&seen);
    if (!ClearCommError(port, &errors, &stat) || stat.cbInQue != 1) {
        LineAddNumber(&seen, stat.cbInQue, 10);
        LineAdd(&seen, " bytes came back; no wait");
        Report(tally, 0, what, seen);
        SetCommMask(port, 0);
        return;
    }
    DWORD events = 0;
    BYTE back = 0;
    DWORD got = 0;
    int ok = WaitCommEvent(port, &events, 0) && events == EV_RXCHAR &&
             SetTimeouts(port, READ_TIMEOUT_MS) && ReadFile(port, &back, 1, &got, 0) && got == 1 &&
             back == byte;
    SetCommMask(port, 0);
    LineAdd(&seen, "events ");
    LineAddNumber(&seen, events, 16);
    LineAdd(&seen, ", read ");
    LineAddNumber(&seen, got, 10);
    LineAdd(&seen, " byte ");
    LineAddNumber(&seen, back, 16);
    Report(tally, ok, what, seen);
}

// What the watcher thread of CheckLineWaits was given and what its wait gave.
struct LineWatch {
    HANDLE Port;
    BOOL Result;
    DWORD Events;
};

DWORD WINAPI WatchLines(LPVOID parameter) {
    LineWatch* watch = static_cast<LineWatch*>(parameter);
    watch->Result = WaitCommEvent(watch->Port, &watch->Events, 0);
    return 0;
}

const DWORD LINE_WAIT_MS = 1000;

// A second thread waits for the modem lines while this one drops RTS or DTR: the plug carries
// the change to CTS, or to DSR and DCD, and that ends the wait with those events only. A missing
// plug leaves the wait running: the check fails, and a mask of 0 ends the wait.
void CheckLineWaits(Tally* tally, HANDLE port, const WCHAR* name) {
    const LineStep steps[] = {
        {CLRRTS, "RTS off", EV_CTS},
        {CLRDTR, "DTR off", EV_DSR | EV_RLSD},
    };
    for (DWORD i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        Line what;
        LineStepCheck(&what, name, &steps[i], " ends a wait in another thread with events ");
        LineWatch watch;
        watch.Port = port;
        watch.Result = FALSE;
        watch.Events = 0;
        // Both lines on with no mask, so that their changes leave no event for the wait.
        if (!SetCommMask(port, 0) || !EscapeCommFunction(port, SETRTS) ||
            !EscapeCommFunction(port, SETDTR)) {
            ReportError(tally, what);
            continue;
        }
        Sleep(20);  // the lines settle
        if (!SetCommMask(port, EV_CTS | EV_DSR | EV_RLSD)) {
            ReportError(tally, what);
            continue;
        }
        HANDLE watcher = CreateThread(0, 0, WatchLines, &watch, 0, 0);
        if (!watcher) {
            ReportError(tally, what);
            continue;
        }
        Sleep(20);  // the watcher is waiting
        int waiting = WaitForSingleObject(watcher, 0) == WAIT_TIMEOUT;
        int ended = 0;
        if (waiting && EscapeCommFunction(port, steps[i].Function)) {
            ended = WaitForSingleObject(watcher, LINE_WAIT_MS) == WAIT_OBJECT_0;
        }
        if (!ended) {
            SetCommMask(port, 0);  // ends a wait still running
            WaitForSingleObject(watcher, INFINITE);
        }
        CloseHandle(watcher);
        Line seen;
        LineStart(&seen);
        if (!waiting) {
            LineAdd(&seen, "the wait ended before the line changed, events ");
        } else if (!ended) {
            LineAdd(&seen, "no event within ");
            LineAddNumber(&seen, LINE_WAIT_MS, 10);
            LineAdd(&seen, " ms, events ");
        } else {
            LineAdd(&seen, "events ");
        }
        LineAddNumber(&seen, watch.Events, 16);
        Report(tally, waiting && ended && watch.Result && watch.Events == steps[i].Expected, what,
               seen);
    }
    SetCommMask(port, 0);
    EscapeCommFunction(port, SETRTS);
    EscapeCommFunction(port, SETDTR);
    Sleep(20);
}

// After every check through the plug: no line errors, nothing left unread.
void CheckCommErrors(Tally* tally, HANDLE port, const WCHAR* name) {
    Line what;
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " no line errors, nothing left to read");
    DWORD errors = 0xFFFFFFFFu;
    COMSTAT stat;
    ZeroBytes(&stat, sizeof stat);
    if (!ClearCommError(port, &errors, &stat)) {
        ReportError(tally, what);
        return;
    }
    Line seen;
    LineStart(&seen);
    LineAdd(&seen, "errors ");
    LineAddNumber(&seen, errors, 16);
    LineAdd(&seen, ", ");
    LineAddNumber(&seen, stat.cbInQue, 10);
    LineAdd(&seen, " bytes held");
    Report(tally, errors == 0 && stat.cbInQue == 0, what, seen);
}

void CheckReadTimeout(Tally* tally, HANDLE port, const WCHAR* name) {
    Line what;
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " read with nothing sent ends after ");
    LineAddNumber(&what, READ_TIMEOUT_MS, 10);
    LineAdd(&what, " ms with 0 bytes");
    BYTE buffer[4];
    DWORD got = 0;
    DWORD start = GetTickCount();
    int ok = SetTimeouts(port, READ_TIMEOUT_MS) && ReadFile(port, buffer, sizeof buffer, &got, 0);
    DWORD elapsed = GetTickCount() - start;
    Line seen;
    LineStart(&seen);
    LineAddNumber(&seen, got, 10);
    LineAdd(&seen, " bytes after ");
    LineAddNumber(&seen, elapsed, 10);
    LineAdd(&seen, " ms");
    Report(tally, ok && got == 0 && elapsed >= READ_TIMEOUT_MS && elapsed < 2 * READ_TIMEOUT_MS,
           what, seen);
}

void CheckSerial(Tally* tally, const WCHAR* name) {
    Line what;
    LineStart(&what);
    LineAdd(&what, "open ");
    LineAddWide(&what, name);
    HANDLE port = OpenDevice(name);
    if (port == INVALID_HANDLE_VALUE) {
        ReportError(tally, what);
        return;
    }
    Line none;
    LineStart(&none);
    Report(tally, 1, what, none);

    COMMPROP properties;
    ZeroBytes(&properties, sizeof properties);
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " properties");
    if (!GetCommProperties(port, &properties)) {
        ReportError(tally, what);
    } else {
        Line seen;
        LineStart(&seen);
        LineAdd(&seen, "settable rates ");
        LineAddNumber(&seen, properties.dwSettableBaud, 16);
        Report(tally, properties.dwSettableBaud != 0, what, seen);
    }

    for (DWORD i = 0; i < RATE_BIT_COUNT; ++i) {
        if (properties.dwSettableBaud & RATE_BITS[i].Bit) {
            CheckLoop(tally, port, name, RATE_BITS[i].Rate, FORMATS[0], RATE_PROBE_BYTES, i);
        }
    }
    if (properties.dwSettableBaud & BAUD_USER_BIT) {
        for (DWORD i = 0; i < HIGH_RATE_COUNT; ++i) {
            CheckLoop(tally, port, name, HIGH_RATES[i], FORMATS[0], RATE_PROBE_BYTES, 40 + i);
        }
    }
    for (DWORD i = 1; i < FORMAT_COUNT; ++i) {
        CheckLoop(tally, port, name, 115200, FORMATS[i], RATE_PROBE_BYTES * 4, 60 + i);
    }
    CheckLoop(tally, port, name, 115200, FORMATS[0], BLOCK_BYTES, 99);
    CheckModemLines(tally, port, name);
    CheckLineWaits(tally, port, name);
    CheckCommEvent(tally, port, name);
    CheckReadTimeout(tally, port, name);
    CheckCommErrors(tally, port, name);

    LineStart(&what);
    LineAdd(&what, "close ");
    LineAddWide(&what, name);
    if (CloseHandle(port)) {
        Report(tally, 1, what, none);
    } else {
        ReportError(tally, what);
    }
}

// ---------------------------------------------------------------------------------------------
// Parallel port
// ---------------------------------------------------------------------------------------------
const char PAGE_TEXT[] =
    "Bring-up test page\r\n"
    "The quick brown fox jumps over the lazy dog. 0123456789\r\n"
    "If this page is printed in full, the parallel port works.\r\n\f";

int Contains(const BYTE* data, DWORD size, const char* text) {
    DWORD n = 0;
    while (text[n]) ++n;
    for (DWORD i = 0; i + n <= size; ++i) {
        DWORD k = 0;
        while (k < n && data[i + k] == static_cast<BYTE>(text[k])) ++k;
        if (k == n) return 1;
    }
    return 0;
}

void CheckPrinterStatus(Tally* tally, HANDLE printer, const WCHAR* name, const char* when) {
    Line what;
    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " printer status ");
    LineAdd(&what, when);
    DWORD status = 0xFFFFFFFFu;
    DWORD returned = 0;
    if (!DeviceIoControl(printer, IOCTL_PARALLEL_STATUS, 0, 0, &status, sizeof status, &returned,
                         0)) {
        ReportError(tally, what);
        return;
    }
    Line seen;
    LineStart(&seen);
    LineAdd(&seen, status == 0 ? "ready" : "not ready, ");
    if (status != 0) LineAddNumber(&seen, status, 16);
    Report(tally, status == 0 && returned == sizeof status, what, seen);
}

void CheckParallel(Tally* tally, const WCHAR* name) {
    Line what;
    LineStart(&what);
    LineAdd(&what, "open ");
    LineAddWide(&what, name);
    HANDLE printer = OpenDevice(name);
    if (printer == INVALID_HANDLE_VALUE) {
        ReportError(tally, what);
        return;
    }
    Line none;
    LineStart(&none);
    Report(tally, 1, what, none);

    CheckPrinterStatus(tally, printer, name, "before printing");

    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " device ID names a maker");
    BYTE id[256];
    DWORD returned = 0;
    if (!DeviceIoControl(printer, IOCTL_PARALLEL_GET_DEVICE_ID, 0, 0, id, sizeof id - 1, &returned,
                         0)) {
        ReportError(tally, what);
    } else {
        id[returned] = 0;
        Line seen;
        LineStart(&seen);
        LineAddNumber(&seen, returned, 10);
        LineAdd(&seen, " bytes");
        Report(tally, returned > 0 && Contains(id, returned, "MFG:"), what, seen);
    }

    LineStart(&what);
    LineAddWide(&what, name);
    LineAdd(&what, " prints a page");
    DWORD length = sizeof PAGE_TEXT - 1;
    DWORD written = 0;
    if (!WriteFile(printer, PAGE_TEXT, length, &written, 0)) {
        ReportError(tally, what);
    } else {
        Line seen;
        LineStart(&seen);
        LineAddNumber(&seen, written, 10);
        LineAdd(&seen, " of ");
        LineAddNumber(&seen, length, 10);
        LineAdd(&seen, " bytes taken");
        Report(tally, written == length, what, seen);
    }
    CheckPrinterStatus(tally, printer, name, "after printing");

    LineStart(&what);
    LineAdd(&what, "close ");
    LineAddWide(&what, name);
    if (CloseHandle(printer)) {
        Report(tally, 1, what, none);
    } else {
        ReportError(tally, what);
    }
}

// Copies the next blank-separated word of the command line into word; gives the rest.
const WCHAR* NextWord(const WCHAR* text, WCHAR* word, DWORD capacity) {
    while (text && *text == L' ') ++text;
    DWORD n = 0;
    while (text && *text && *text != L' ') {
        if (n + 1 < capacity) word[n++] = *text;
        ++text;
    }
    word[n] = 0;
    return text;
}

void CopyName(WCHAR* destination, const WCHAR* name) {
    while ((*destination++ = *name++) != 0) {
    }
}

int BringupRun(const WCHAR* comName, const WCHAR* lptName) {
    Tally tally;
    tally.Checks = 0;
    tally.Failed = 0;
    CheckSerial(&tally, comName);
    CheckParallel(&tally, lptName);
    Line summary;
    LineStart(&summary);
    LineAdd(&summary, "bring-up: ");
    LineAddNumber(&summary, tally.Checks, 10);
    LineAdd(&summary, " checks, ");
    LineAddNumber(&summary, tally.Checks - tally.Failed, 10);
    LineAdd(&summary, " passed, ");
    LineAddNumber(&summary, tally.Failed, 10);
    LineAdd(&summary, " failed");
    PrintLine(summary.Text);
    return static_cast<int>(tally.Failed);
}

}  // namespace

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                              int show) {
    (void)instance;
    (void)previous;
    (void)show;
    WCHAR com[16];
    WCHAR lpt[16];
    const WCHAR* rest = NextWord(commandLine, com, 16);
    NextWord(rest, lpt, 16);
    if (!com[0]) CopyName(com, L"COM2:");
    if (!lpt[0]) CopyName(lpt, L"LPT1:");
    return BringupRun(com, lpt);
}
