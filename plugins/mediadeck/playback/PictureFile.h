#pragma once
// A decoded picture saved at its own size (no rotation, no letterbox, no
// field split) as a JPEG, PNG, BMP or GIF file, chosen by the path's
// extension.
#include <string>

struct AVFrame;

// False when no scaler can be made for the picture, for another extension
// and when the file cannot be written.
bool SavePictureFile(const AVFrame& frame, const std::wstring& path);
