// The time line draws its labels through cairo, whose font lookups leave
// fontconfig a few patterns for the program's life without a pointer
// LeakSanitizer can follow; everything else stays checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
