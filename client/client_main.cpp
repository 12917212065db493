// Entry point of the camera's audio client; everything is in jt_client.
#include "jt_client.h"

int main(int argc, char **argv)
{
    return jt_iClientMain(argc, argv);
}
