// wmain in C++ gets its arguments as wide texts; the port it names opens.
#include <windows.h>

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 2 || argv[1][0] != L'C' || argv[1][4] != L':' || argv[1][5] != 0) return 1;
    HANDLE port =
        CreateFile(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) return 2;
    return CloseHandle(port) ? 0 : 3;
}
