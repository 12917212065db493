// libFuzzer target: payfuzz::jpeg_rebuild (see payload_fuzz.h).
#include "payload_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    payfuzz::jpeg_rebuild(pucData, ulSize);
    return 0;
}
