// Entry point of the streaming server; everything is in jt_server.
#include "jt_server.h"

int main(int argc, char **argv)
{
    return jt_iServerMain(argc, argv);
}
