#pragma once
// The connection tokens of the live links of the process. A token goes to
// peers in legacy packets and finds its link, so it is unpredictable,
// non-zero and unique among live links.
#include <cstdint>

// A new token, drawn from the system's random source and redrawn while it
// is 0 or taken; it is held until given back.
int32_t TakeConnectionToken();
void GiveBackConnectionToken(int32_t iToken);
