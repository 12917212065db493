// STAND-IN for the analytics family of the codec interface: nothing to query, open or close.
// Called by the engine's task (DESCRIBE) and by main at shut-down; no state.
#include "standin_codecif.h"

#include "jt_common_debug.h"

int standin_vuza_get_para(int, const char *, ServerEncoderPara *)
{
    return -1;
}

int standin_vuza_open(int iCodec, const char *pcConfig, ServerEncoderPara *)
{
    JT_ERR("[analytics not available][codec:%d][config:%s]", iCodec, pcConfig != nullptr ? pcConfig : "(null)");
    return -1;
}

int standin_vuza_close(int, int)
{
    return 0;
}
