#pragma once
// The monitors chain of commands and messages as a list of monitor ids.
#include <cstdint>
#include <string>
#include <vector>

// Splits the text at ',' and keeps each piece that is a decimal integer
// above 0 (blanks around it allowed); the number kept. An empty text gives
// 0 and an empty list.
int ParseMonitorsChain(const std::wstring& text, std::vector<int32_t>& ids);
