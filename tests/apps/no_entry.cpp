// An application library without run_code: it exports only another name.
extern "C" __declspec(dllexport) int run_other(int argc, wchar_t**, const wchar_t*) { return argc; }
