// Fontconfig keeps a few patterns of cairo's font lookups, which the
// activity timeline's texts make, for the program's life without a pointer
// LeakSanitizer can follow; the windows' own blocks stay checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
