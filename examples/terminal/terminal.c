/* A small terminal program: it opens a serial port and sets 19200 baud 8N1; a reader thread
 * waits for the port's characters and hands each reply line to the main thread, which sends
 * each request given on the command line (or two built-in ones) as a line and waits for its
 * reply for up to 2 s.
 *
 * The same source builds for the device (against the SDK's <windows.h>) and for the simulated
 * device (zan_add_ce_application); C89, as the target's compiler takes it. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define PORT_NAME TEXT("COM2:")
#define REPLY_SIZE 128
#define REPLY_WAIT_MS 2000

static HANDLE port;
static HANDLE replyReady;          /* auto-reset: the reader has put a line in reply */
static CRITICAL_SECTION replyLock; /* guards reply */
static char reply[REPLY_SIZE];
static LONG stopping; /* set before the main thread ends the reader's wait */

static int report(const char* what) {
    printf("%s failed, error %lu\n", what, GetLastError());
    return 0;
}

static int configure(void) {
    DCB dcb;
    COMMTIMEOUTS timeouts;

    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return report("GetCommState");
    dcb.BaudRate = CBR_19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &dcb)) return report("SetCommState");

    /* A read takes what has come and returns at once; the reader waits in WaitCommEvent. */
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(port, &timeouts)) return report("SetCommTimeouts");

    if (!SetCommMask(port, EV_RXCHAR)) return report("SetCommMask");
    if (!PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR)) return report("PurgeComm");
    return 1;
}

/* Hands a whole line, without its line end, to the main thread. */
static void deliver(const char* line, DWORD length) {
    EnterCriticalSection(&replyLock);
    memcpy(reply, line, length);
    reply[length] = '\0';
    LeaveCriticalSection(&replyLock);
    SetEvent(replyReady);
}

/* The reader thread: every character that comes, into lines. */
static DWORD WINAPI Reader(LPVOID parameter) {
    char line[REPLY_SIZE];
    char chunk[REPLY_SIZE];
    DWORD length = 0;
    DWORD events, got, i;

    (void)parameter;
    for (;;) {
        events = 0;
        /* A mask of 0 from the main thread ends the wait, and fails the next one. */
        if (!WaitCommEvent(port, &events, NULL) || InterlockedCompareExchange(&stopping, 0, 0)) {
            return InterlockedCompareExchange(&stopping, 0, 0) ? 0 : 1;
        }
        if (!(events & EV_RXCHAR)) continue;
        do {
            if (!ReadFile(port, chunk, sizeof chunk, &got, NULL)) return 2;
            for (i = 0; i < got; i++) {
                if (chunk[i] == '\n') {
                    while (length > 0 && line[length - 1] == '\r') length--;
                    deliver(line, length);
                    length = 0;
                } else if (length < REPLY_SIZE - 1) {
                    line[length++] = chunk[i];
                }
            }
        } while (got > 0);
    }
}

/* Sends one request line and waits for the reply line the reader hands over. */
static int transact(const char* request, char* answer) {
    char line[REPLY_SIZE];
    DWORD length, written;

    length = (DWORD)strlen(request);
    if (length + 2 > sizeof line) return 0;
    memcpy(line, request, length);
    line[length++] = '\r';
    if (!WriteFile(port, line, length, &written, NULL)) return report("WriteFile");
    if (written != length) {
        printf("WriteFile sent %lu of %lu bytes\n", written, length);
        return 0;
    }
    if (WaitForSingleObject(replyReady, REPLY_WAIT_MS) != WAIT_OBJECT_0) return 0;
    EnterCriticalSection(&replyLock);
    strcpy(answer, reply);
    LeaveCriticalSection(&replyLock);
    return answer[0] != '\0';
}

/* Ends the reader's wait and the reader with it; gives its exit code. */
static DWORD stopReader(HANDLE reader) {
    DWORD code = 0;
    InterlockedExchange(&stopping, 1);
    SetCommMask(port, 0);
    WaitForSingleObject(reader, INFINITE);
    GetExitCodeThread(reader, &code);
    CloseHandle(reader);
    return code;
}

int main(int argc, char* argv[]) {
    static const char* const builtIn[] = {"*IDN?", "MEAS:VOLT?"};
    const char* const* requests = builtIn;
    int count = 2;
    int i, ok = 1;
    char answer[REPLY_SIZE];
    DWORD errors, readerCode;
    COMSTAT stat;
    HANDLE reader;

    if (argc > 1) {
        requests = (const char* const*)(argv + 1);
        count = argc - 1;
    }

    port = CreateFile(PORT_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        report("CreateFile");
        return 1;
    }
    if (!configure()) {
        CloseHandle(port);
        return 1;
    }
    InitializeCriticalSection(&replyLock);
    replyReady = CreateEvent(NULL, FALSE, FALSE, NULL);
    reader = replyReady ? CreateThread(NULL, 0, Reader, NULL, 0, NULL) : NULL;
    if (!reader) {
        report(replyReady ? "CreateThread" : "CreateEvent");
        CloseHandle(port);
        return 1;
    }

    for (i = 0; i < count && ok; i++) {
        printf("> %s\n", requests[i]);
        ok = transact(requests[i], answer);
        if (ok) {
            printf("< %s\n", answer);
        } else {
            printf("< (no reply)\n");
        }
    }

    if (ClearCommError(port, &errors, &stat)) {
        printf("line errors 0x%02lx, %lu bytes unread\n", errors, stat.cbInQue);
    }
    readerCode = stopReader(reader);
    if (readerCode != 0) printf("reader ended with %lu\n", readerCode);
    CloseHandle(replyReady);
    DeleteCriticalSection(&replyLock);
    CloseHandle(port);
    return ok && readerCode == 0 ? 0 : 1;
}
