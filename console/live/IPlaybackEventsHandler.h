#pragma once
// What the owner of an audio file player hears of its playback. Called on
// the playback thread.
class IPlaybackEventsHandler {
public:
    // The playback ran to the end of the file.
    virtual void HandlePlaybackEnd() = 0;
    virtual void HandlePlaybackEvent() = 0;

protected:
    ~IPlaybackEventsHandler() = default;
};
