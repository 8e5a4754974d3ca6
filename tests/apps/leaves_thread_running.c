/* Returns while a thread of its own still waits for a character that never comes: the runner
 * names the thread and its wait, and the process ends with it. */
#include <windows.h>

static HANDLE port;

static DWORD WINAPI Reader(LPVOID parameter) {
    DWORD events = 0;
    (void)parameter;
    WaitCommEvent(port, &events, NULL);
    return 0;
}

int main(void) {
    HANDLE reader;
    port = CreateFile(TEXT("COM6:"), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) return 1;
    if (!SetCommMask(port, EV_RXCHAR)) return 2;
    reader = CreateThread(NULL, 0, Reader, NULL, 0, NULL);
    if (!reader) return 3;
    Sleep(10);
    return 0;
}
