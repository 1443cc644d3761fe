// The launcher's entry point. Its parameters are not used: the arguments come
// from the runtime library's __argc and __wargv.
#include <windows.h>

#include "launcher/run.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run::Main(); }
