#include "core/text/TextLocale.h"

namespace {

locale_t MakeTextLocale()
{
    // Categories not named come from the POSIX locale.
    locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = LC_GLOBAL_LOCALE;
    return locale;
}

} // namespace

locale_t GetTextLocale()
{
    static const locale_t locale = MakeTextLocale();
    return locale;
}
