#include "console/shell/OpsDeskEntry.h"
#include "platform/ui/desktop/DesktopBackend.h"

int main(int argc, char** argv)
{
    RegisterDesktopBackend();
    return OpsDeskMain(argc, argv);
}
