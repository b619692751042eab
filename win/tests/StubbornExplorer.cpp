// A process that ignores every message and signal it can: it only sleeps.
// Copied as explorer.exe, the registrar must end it after its grace.
#include <windows.h>

int wmain(int, wchar_t**) {
    for (;;) Sleep(1000);
}
