// Shared open path of the decoder modules (tq7_codecif_adec.cpp): the caller names its mutex,
// its own function name for the lines and, for AAC, the stream's rate and channels.
#pragma once
#include <cstdint>
#include <mutex>

namespace jt_adec {

struct AacStream {
    uint32_t ulRateKhz;
    uint32_t ulChannels;
};

// The open under mtx: sid or -1 (see jt_adec_open). pstAac is given for codec 8 only.
int open_locked(std::mutex &mtx, const char *pcFunc, const char *pcFile, int iCodec, const AacStream *pstAac);

}  // namespace jt_adec
