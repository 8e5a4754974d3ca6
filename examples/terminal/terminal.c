/* A small terminal program: it opens a serial port, sets 19200 baud 8N1 and read timeouts,
 * sends each request given on the command line (or two built-in ones) as a line, waits for the
 * first character of the reply, and reads the reply line under the timeouts.
 *
 * The same source builds for the device (against the SDK's <windows.h>) and for the simulated
 * device (zan_add_ce_application); C89, as the target's compiler takes it. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#define PORT_NAME TEXT("COM2:")
#define REPLY_SIZE 128

static int report(const char* what) {
    printf("%s failed, error %lu\n", what, GetLastError());
    return 0;
}

static int configure(HANDLE port) {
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

    /* A reply ends 50 ms after its last character, and a read waits 1 s at most. */
    timeouts.ReadIntervalTimeout = 50;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 1000;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(port, &timeouts)) return report("SetCommTimeouts");

    if (!SetCommMask(port, EV_RXCHAR)) return report("SetCommMask");
    if (!PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR)) return report("PurgeComm");
    return 1;
}

/* Sends one request line and reads its reply line into reply. */
static int transact(HANDLE port, const char* request, char* reply) {
    char line[REPLY_SIZE];
    DWORD length, written, events, got, total;

    length = (DWORD)strlen(request);
    if (length + 2 > sizeof line) return 0;
    memcpy(line, request, length);
    line[length++] = '\r';
    if (!WriteFile(port, line, length, &written, NULL)) return report("WriteFile");
    if (written != length) {
        printf("WriteFile sent %lu of %lu bytes\n", written, length);
        return 0;
    }

    events = 0;
    if (!WaitCommEvent(port, &events, NULL)) return report("WaitCommEvent");
    if (!(events & EV_RXCHAR)) {
        printf("WaitCommEvent ended without a character (events 0x%04lx)\n", events);
        return 0;
    }

    total = 0;
    while (total < REPLY_SIZE - 1) {
        if (!ReadFile(port, reply + total, REPLY_SIZE - 1 - total, &got, NULL)) {
            return report("ReadFile");
        }
        if (got == 0) break; /* the timeouts ended the read */
        total += got;
        if (reply[total - 1] == '\n') break;
    }
    while (total > 0 && (reply[total - 1] == '\n' || reply[total - 1] == '\r')) total--;
    reply[total] = '\0';
    return total > 0;
}

int main(int argc, char* argv[]) {
    static const char* const builtIn[] = {"*IDN?", "MEAS:VOLT?"};
    const char* const* requests = builtIn;
    int count = 2;
    int i, ok = 1;
    char reply[REPLY_SIZE];
    DWORD errors;
    COMSTAT stat;
    HANDLE port;

    if (argc > 1) {
        requests = (const char* const*)(argv + 1);
        count = argc - 1;
    }

    port = CreateFile(PORT_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        report("CreateFile");
        return 1;
    }
    if (!configure(port)) {
        CloseHandle(port);
        return 1;
    }

    for (i = 0; i < count && ok; i++) {
        printf("> %s\n", requests[i]);
        ok = transact(port, requests[i], reply);
        if (ok) {
            printf("< %s\n", reply);
        } else {
            printf("< (no reply)\n");
        }
    }

    if (ClearCommError(port, &errors, &stat)) {
        printf("line errors 0x%02lx, %lu bytes unread\n", errors, stat.cbInQue);
    }
    CloseHandle(port);
    return ok ? 0 : 1;
}
