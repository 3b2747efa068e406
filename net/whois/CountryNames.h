#pragma once
// English short names of the ISO 3166-1 alpha-2 country codes.

// The name (UTF-8) of the code, compared after upper-casing; null when the
// code is not in the table.
const char* GetCountryName(const char* szCode);
