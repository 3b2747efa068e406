#pragma once
// What a media player tells the window that shows its pictures. Called on
// the player's decode thread; the host keeps the handler alive, or clears
// it, for as long as the player may call it (the player holds no reference).

class IMediaPlayerEventHandler {
public:
    // The size of the pictures to draw changed. The handler must not call
    // the player's geometry operations from inside this call.
    virtual void HandleVideoImageSize(int iWidth, int iHeight) = 0;

protected:
    virtual ~IMediaPlayerEventHandler() = default;
};
