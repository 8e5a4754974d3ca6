/* Returns with a read/write handle still open and a write just made: the process exit sends the
 * handle the exit notification and closes it, and the run ends cleanly (no misuse, exit 0). */
#include <windows.h>

int main(void) {
    DWORD written = 0;
    HANDLE port =
        CreateFile(TEXT("COM2:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) return 1;
    if (!WriteFile(port, "x", 1, &written, NULL) || written != 1) return 2;
    return 0;
}
