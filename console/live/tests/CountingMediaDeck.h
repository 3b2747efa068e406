/*
 * Lets a test see what reached the players and what they drew, while playback itself is left to
 * the base class. The counter and the timestamp list are static, so players made by Create share
 * them and they outlive each one; call Reset before a run, then read s_iDrawn and Written.
 */
#pragma once
// MediaDeck's own player, linked from the plug-in's library, which counts
// the pictures it draws and keeps the timestamps written into it.
#include <atomic>
#include <mutex>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "plugins/mediadeck/MediaDeck.h"

namespace counting_mediadeck {

class CCountingMediaDeck : public CMediaDeck {
public:
    static inline std::atomic<int> s_iDrawn{0};
    static IMediaStreamPlayer* Create() { return new AutoDeleteThreadObjectImpl<CCountingMediaDeck>(); }
    static std::vector<int64_t> Written()
    {
        std::lock_guard<std::mutex> guard(WrittenMutex());
        return WrittenList();
    }
    static void Reset()
    {
        s_iDrawn = 0;
        std::lock_guard<std::mutex> guard(WrittenMutex());
        WrittenList().clear();
    }

    bool Write(const void* pData, int iSize, int64_t llTimestamp) override
    {
        {
            // Recorded before the base class sees the data, so a write it refuses is listed too.
            // The inner block frees the mutex before that call.
            std::lock_guard<std::mutex> guard(WrittenMutex());
            WrittenList().push_back(llTimestamp);
        }
        return CMediaDeck::Write(pData, iSize, llTimestamp);
    }

protected:
    void HandlePictureDrawn(const CDibBitmap&) override { ++s_iDrawn; }

private:
    static std::mutex& WrittenMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<int64_t>& WrittenList()
    {
        static std::vector<int64_t> written;
        return written;
    }
};

}  // namespace counting_mediadeck
