// Qt is not built with ThreadSanitizer. Its image drawing pool (a thread
// pool of Qt's core library) synchronises inside Qt, where the sanitizer
// cannot see it, so the calls that Qt's own libraries make are left out;
// every access of the layer's own code stays checked.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\n";
}

// Fontconfig keeps a few patterns of cairo's font lookups for the program's
// life without a pointer LeakSanitizer can follow.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
