#pragma once
// The exports of a media player plug-in (".mpl"), bound by these names.
// Every export is a plain C function.
class IAudioDecoder;
class IMediaStreamPlayer;

using PFN_CreateMediaStreamPlayer = IMediaStreamPlayer* (*)();
// Null when the plug-in has no decoder for the format.
using PFN_CreateAudioDecoder = IAudioDecoder* (*)(const char* szFormatName);
using PFN_GetLibraryName = const wchar_t* (*)();
using PFN_SupportsSingleModuleMultiplePlayers = bool (*)();
using PFN_Init = void (*)();
using PFN_Destroy = int (*)();
