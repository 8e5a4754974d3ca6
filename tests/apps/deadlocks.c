/* The main thread waits for a worker that waits for an event nobody sets: the runner reports
 * the deadlock, naming each thread and the object it waits on. */
#include <windows.h>

static HANDLE never;

static DWORD WINAPI Worker(LPVOID parameter) {
    (void)parameter;
    return WaitForSingleObject(never, INFINITE);
}

int main(void) {
    HANDLE worker;
    never = CreateEvent(NULL, TRUE, FALSE, TEXT("never set"));
    worker = CreateThread(NULL, 0, Worker, NULL, 0, NULL);
    if (!worker) return 1;
    WaitForSingleObject(worker, INFINITE);
    return 0;
}
