#pragma once
// A map viewer object of a map viewer plug-in, which the console's windows
// and the programs that show maps share. Counted; its operations join as
// the hosts come to use them.
#include "core/Sticky.h"

class IGlobalLocationsViewer : public virtual ISticky {
protected:
    ~IGlobalLocationsViewer() override = default;
};
