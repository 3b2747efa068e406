#pragma once
// The scaler every picture path uses: bicubic, to BGR24, with a source
// filter. The full-range JPEG layouts are taken as their plain layouts with
// a full-range source, as the scaler wants them.
#include <cstdint>

struct SwsContext;
struct SwsFilter;

SwsContext* CreateBgrScaler(int32_t sourceWidth, int32_t sourceHeight, int iPixelFormat, int32_t destWidth,
                            int32_t destHeight, SwsFilter* pSourceFilter);
