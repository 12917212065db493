// Fuzz target: the TA payload parser and the merge.
#include <cstddef>
#include <cstdint>

#include "intelli_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static IntelliTaInfo stShown{};
    IntelliTaInfo stParsed{};
    if (ulSize > 4096) {
        return 0;
    }
    if (iParseIntelliTa(pucData, static_cast<int>(ulSize), 0, &stParsed) == 0) {
        iMergeIntelliTa(&stShown, &stParsed);
    }
    return 0;
}
