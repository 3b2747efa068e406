#pragma once
// What a popup frame asks of its collection when the operator closes it:
// the collection has the main window remove and destroy the frame later,
// on the GUI thread, so a frame never destroys itself.
#include <cstdint>

class ICanClosePlaybackFrame {
public:
    virtual void RequestClose(int32_t iDeviceID, int32_t iIndex, int32_t iStorageHostType) = 0;

protected:
    ~ICanClosePlaybackFrame() = default;
};
