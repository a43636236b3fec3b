// The facade creates its board objects once and never releases them: in the
// program it lives until the process ends. Tests make and drop many facades,
// so the leak checker of sanitizer builds is told that these are intended.
extern "C" const char* __lsan_default_suppressions() { return "leak:IoHardware::Init\n"; }
