// int main() in C++: the runner finds it; Sleep and GetTickCount run on the virtual clock.
#include <windows.h>

int main() {
    DWORD start = GetTickCount();
    Sleep(5000);
    return GetTickCount() - start == 5000 ? 7 : 1;
}
