#include "console/shell/OpsDeskEntry.h"
#include "platform/ui/browser/WebEngineBrowserHost.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "plugins/geopane/MapServiceSettings.h"

int main(int argc, char** argv)
{
    RegisterDesktopBackend();
    // Before the backend starts, which the engine needs; the engine itself
    // starts only with the first map view on the desktop backend. Its pages
    // come from the folder "pages" beside the program, and they reach only
    // the map hosts that GeoPane's settings name.
    SWebEngineBrowserSettings browser;
    browser.allowedHosts = GeoPaneAllowedHosts(ReadGeoPaneMapServices());
    RegisterWebEngineBrowserHost(browser);
    return OpsDeskMain(argc, argv);
}
