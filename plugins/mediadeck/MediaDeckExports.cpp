// The six exports of mediadeck.mpl. Everything else in the module is
// hidden, so private copies of it never bind each other's symbols.
#include <new>

#include "core/AutoDeleteObject.h"
#include "core/io/IAudioDecoder.h"
#include "core/io/IMediaStreamPlayer.h"
#include "plugins/mediadeck/FFMAudioDecoder.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "plugins/mediadeck/ModuleLogger.h"
#include "plugins/mediadeck/TraceValues.h"

#define MEDIADECK_EXPORT extern "C" __attribute__((visibility("default")))

MEDIADECK_EXPORT IMediaStreamPlayer* CreateMediaStreamPlayer()
{
    try {
        return CMediaDeck::Create();
    } catch (...) {
        return nullptr;
    }
}

MEDIADECK_EXPORT IAudioDecoder* CreateAudioDecoder(const char* szFormatName)
{
    try {
        return CFFMAudioDecoder::Create(szFormatName);
    } catch (...) {
        return nullptr;
    }
}

MEDIADECK_EXPORT const wchar_t* GetLibraryName()
{
    return L"MediaDeck";
}

MEDIADECK_EXPORT bool SupportsSingleModuleMultiplePlayers()
{
    return true;
}

// FFmpeg 5.1 needs no global registration and has no lock manager: only
// the stages are left for crash reports.
MEDIADECK_EXPORT void Init()
{
    CTraceScope scope("MDKAPI::Init");
    const char* szStage = "Undefined";
    STraceVariable stageVariable;
    AddTraceValue(&scope, &stageVariable, "szStage", &szStage, TraceString);
    szStage = "Done";
}

// FFmpeg's log callback is process-wide while this copy of the module may be
// unloaded next: FFmpeg logs through its default callback from now on, until
// a module still loaded sets a logger again.
MEDIADECK_EXPORT int Destroy()
{
    DetachModuleLogger();
    return 0;
}
