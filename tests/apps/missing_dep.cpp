// A library that the needs-missing application imports from; the payload that
// carries that application leaves it out.
extern "C" __declspec(dllexport) int missing_dep_value() { return 17; }
