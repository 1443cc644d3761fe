// An application library that imports from e2e_missing_dep.dll, which its
// payload does not carry: loading it fails for want of that DLL.
extern "C" __declspec(dllimport) int missing_dep_value();

extern "C" __declspec(dllexport) int run_code(int, wchar_t**, const wchar_t*) { return missing_dep_value(); }
