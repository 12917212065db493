// tq7html: writes the camera's web pages that embed the browser control, and keeps the
// folders of such pages small. See tq7html_cmd.h for the commands.
#include "tq7html_cmd.h"

int main(int argc, char **argv)
{
    return tq7html_main(argc, argv);
}
