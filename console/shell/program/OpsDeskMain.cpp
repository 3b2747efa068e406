#include "console/shell/OpsDeskEntry.h"

int main(int argc, char** argv)
{
    return OpsDeskMain(argc, argv);
}
