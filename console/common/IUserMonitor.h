#pragma once
// The main frame as the console's other objects reach it. It declares only
// what its callers use so far: the tunnels' part, the devices' last
// records, the local folder lists and the main window. Holders never
// release it; the frame outlives them.
#include <string>

#include "platform/ui/WindowTypes.h"
#include "streams/tunnels/TunnelUserMonitor.h"

class IUserMonitor : public ITunnelUserMonitor {
public:
    // A local folder changed: the console's lists of it are read again.
    // Folder types: 1 the recordings root, 3 the downloads folder.
    virtual void RequestLocalFolderLists(const std::wstring& folder, int iFolderType, int iTag) = 0;
    // Where windows post what only the main window may do.
    virtual HWND GetMainWindow() = 0;

protected:
    ~IUserMonitor() = default;
};
