/* A wait for a character on a line with nothing on it never ends: the runner reports it. */
#include <windows.h>

int main(void) {
    DWORD events = 0;
    HANDLE port = CreateFile(TEXT("COM6:"), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) return 1;
    if (!SetCommMask(port, EV_RXCHAR)) return 2;
    WaitCommEvent(port, &events, NULL);
    return 0;
}
