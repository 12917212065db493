// STAND-IN for the codec interface: library start and end, and the encoder close that the id
// tables use at shut-down. Called by the main thread only (start-up and shut-down).
#include "standin_codecif.h"

#include "jt_common_debug.h"
#include "jt_server.h"

int jt_enc_init(void)
{
    return 0;
}

int jt_enc_exit(void)
{
    return 0;
}

void jt_vServerEncoderClose(int iCodec, int iEncoderId)
{
    if (iCodec < 0 || iEncoderId < 0) {
        JT_ERR("[codec:%d][id:%d]", iCodec, iEncoderId);
        return;
    }
    gulEncCloseStart++;
    gulEncCloseEnd++;
}
