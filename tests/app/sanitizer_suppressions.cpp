// Under LeakSanitizer: fontconfig keeps a cache block for the process's life
// once Qt has looked up a font; that is the system library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
