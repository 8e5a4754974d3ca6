// The process entry of a CE application program built with zan_add_ce_application: the
// program's own entry function was renamed at compile time to zan_ce_entry (zan_ce_wentry for
// wmain, zan_ce_winentry for WinMain); whichever form it has, C or C++, is found here and run
// against the board.
#include "ceapp/app_runner.h"

// The forms an application's entry function may take. Only the one the program defines is
// linked; the others stay null.
int zan_ce_entry(int, char**) __attribute__((weak));
int zan_ce_entry() __attribute__((weak));
int zan_ce_wentry(int, wchar_t**) __attribute__((weak));
extern "C" int zanCeEntryC(int, char**) __asm__("zan_ce_entry") __attribute__((weak));
extern "C" int zanCeWideEntryC(int, wchar_t**) __asm__("zan_ce_wentry") __attribute__((weak));
struct HINSTANCE__;
int zan_ce_winentry(HINSTANCE__*, HINSTANCE__*, wchar_t*, int) __attribute__((weak));
extern "C" int zanCeWinEntryC(HINSTANCE__*, HINSTANCE__*, wchar_t*, int) __asm__("zan_ce_winentry")
    __attribute__((weak));

namespace {

int (*winEntry)(HINSTANCE__*, HINSTANCE__*, wchar_t*, int) = nullptr;

// WinMain gets no instances here; 1 is the show command of a normal window.
int callWinEntry(wchar_t* commandLine) {
    return winEntry(nullptr, nullptr, commandLine, 1);
}

}  // namespace

#ifndef ZAN_CE_NAME
#error "ZAN_CE_NAME names the program"
#endif
#ifndef ZAN_CE_BOARD
#define ZAN_CE_BOARD ""
#endif

int main(int argc, char** argv) {
    zan::ceapp::ApplicationEntry entry;
    int (*narrowCpp)(int, char**) = zan_ce_entry;
    int (*noArgumentsCpp)() = zan_ce_entry;
    int (*wideCpp)(int, wchar_t**) = zan_ce_wentry;
    entry.narrow = narrowCpp ? narrowCpp : zanCeEntryC;
    if (!entry.narrow) entry.noArguments = noArgumentsCpp;
    if (!entry.narrow && !entry.noArguments) entry.wide = wideCpp ? wideCpp : zanCeWideEntryC;
    int (*winCpp)(HINSTANCE__*, HINSTANCE__*, wchar_t*, int) = zan_ce_winentry;
    winEntry = winCpp ? winCpp : zanCeWinEntryC;
    if (!entry.narrow && !entry.noArguments && !entry.wide && winEntry) {
        entry.commandLine = callWinEntry;
    }

    zan::ceapp::RunOptions options;
    options.name = ZAN_CE_NAME;
    options.board = ZAN_CE_BOARD;
    return zan::ceapp::runApplication(zan::ceapp::optionsFromEnvironment(options), entry, argc,
                                      argv);
}
