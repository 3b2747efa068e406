#pragma once
// The settings a social-network broadcast request was started with. The
// relay core keeps them for as long as it lives: the request's link holds
// only a pointer.
#include "records/console/ConnectionParameterRecords.h"

struct SSocialNetwork1Parameters : SSocialNetworkParameters {
    SSocialNetwork1Parameters() = default;
    explicit SSocialNetwork1Parameters(const SSocialNetworkParameters& settings) : SSocialNetworkParameters(settings)
    {
    }
};
