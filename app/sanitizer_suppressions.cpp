// What the sanitizers are told to leave alone, in the program and in the tests
// that drive it: findings that lie wholly in system libraries, which are not
// instrumented and so hide their own synchronisation.

#ifdef __SANITIZE_ADDRESS__
// fontconfig keeps a cache block for the process's life once Qt has looked up
// a font; Qt's PNG writer leaves a buffer behind when libpng reports a failed
// write (a full disk), which it does by a jump past Qt's clean-up.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libQt6Gui.so\n";
}
// Nor does a tally of them belong in the program's standard error.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

#ifdef __SANITIZE_THREAD__
// Qt hands chart images to and from its pooled threads (drawing, format
// conversion, encoding) through its own uninstrumented locks; every report
// so raised has Qt's or GLib's (whose allocator Qt's threads share) frames
// on one side.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libglib-2.0.so\n"
           // libpng copies every row of an image that Qt's threads drew: each
           // copy would be a report to match against the lines above, which
           // makes a large chart take minutes to save.
           "called_from_lib:libpng16.so\n";
}
// The report runs scontrol through QProcess from a process whose threads
// have run; the child only execs, which ThreadSanitizer would not let it.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif
