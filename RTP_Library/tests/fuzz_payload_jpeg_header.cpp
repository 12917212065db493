// libFuzzer target: payfuzz::jpeg_header (see payload_fuzz.h).
#include "payload_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    payfuzz::jpeg_header(pucData, ulSize);
    return 0;
}
