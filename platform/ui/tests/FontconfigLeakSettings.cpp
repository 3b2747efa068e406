// Fontconfig keeps a few patterns of cairo's font lookups for the program's
// life without a pointer LeakSanitizer can follow; the layer's own blocks
// stay checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
