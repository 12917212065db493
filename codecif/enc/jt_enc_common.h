// Helpers shared by the encoder families of the codec interface: the failure lines and the
// parameter-file lock guard. Stateless; any thread.
#pragma once
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "jt_session_db.h"
#include "tq7_param.h"

namespace jt_enc {

// "ERR:#libcodecif:[func]:" followed by the formatted text, on standard error.
inline void err(const char* pcFunc, const char* pcFmt, ...) __attribute__((format(printf, 2, 3)));
inline void err(const char* pcFunc, const char* pcFmt, ...)
{
    va_list ap;
    va_start(ap, pcFmt);
    fprintf(stderr, "ERR:#libcodecif:[%s]:", pcFunc);
    vfprintf(stderr, pcFmt, ap);
    va_end(ap);
}

// The line of a failed library call, with errno.
inline void lib_fail(const char* pcFunc, const char* pcCall)
{
    fprintf(stderr, "ERR:#libcodecif:[%s]:%s() is failed : 0x%08X\n", pcFunc, pcCall, static_cast<unsigned>(errno));
}

// Holds a parameter file's marker lock for a scope.
class ParaLock {
public:
    explicit ParaLock(const char* pcFile) : m_pcFile(pcFile), m_bHeld(jt_para_lock(pcFile) == 0) {}
    ~ParaLock() { release(); }
    bool held() const { return m_bHeld; }
    void release()
    {
        if (m_bHeld) {
            jt_para_unlock(m_pcFile);
            m_bHeld = false;
        }
    }
    ParaLock(const ParaLock&) = delete;
    ParaLock& operator=(const ParaLock&) = delete;

private:
    const char* m_pcFile;
    bool m_bHeld;
};

// Codec number of the resource a sid belongs to: 0 unknown sid (with *pulRid untouched).
inline int codec_of_sid(int iSid, uint32_t* pulRid)
{
    uint32_t ulRid = 0, ulCodec = 0;
    if (iSid < 0 || jt_session_db_search_codec_from_sid(&ulRid, &ulCodec, static_cast<uint32_t>(iSid)) != 1) {
        return 0;
    }
    *pulRid = ulRid;
    return static_cast<int>(ulCodec);
}

// A new sid on an open resource: the sid, or -1.
inline int new_sid(uint32_t ulRid)
{
    const int iSid = jt_session_db_getsid();
    if (iSid < 0 || jt_session_db_add_sid(static_cast<uint32_t>(iSid), ulRid) != 0) {
        return -1;
    }
    return iSid;
}

}  // namespace jt_enc
