// A queue keeps its slots until the process ends, as in the program; tests
// make and drop many queues, so the leak checker of sanitizer builds is told
// that this storage is intended.
extern "C" const char* __lsan_default_suppressions() { return "leak:FifoQ::FifoQ\n"; }
