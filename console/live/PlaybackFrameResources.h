#pragma once
// The playback frame's resources 228: the menu, the toolbar with the play,
// pause and stop buttons, and the caption "CVN Playback". Registered once,
// for the program's lifetime.

void RegisterPlaybackFrameResources();
