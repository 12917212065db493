// Basic credentials against the system account files with the system's crypt. Called only on
// the engine's task; keeps no state apart from the dummy setting made once for absent users.
// Every buffer that holds a stored or computed hash (or a shadow line) is wiped on every path.
#include "jt_server_passwd.h"

#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "jt_common_debug.h"
#include "jt_server_challenge.h"

namespace {

// Wipes a buffer when the scope ends, whichever way it ends.
class Wipe {
public:
    Wipe(void *pv, size_t ulLen) : m_pv(pv), m_ulLen(ulLen) {}
    Wipe(const Wipe &) = delete;
    Wipe &operator=(const Wipe &) = delete;
    ~Wipe() { explicit_bzero(m_pv, m_ulLen); }

private:
    void *m_pv;
    size_t m_ulLen;
};

struct FileClose {
    void operator()(FILE *pst) const { fclose(pst); }
};

// Copies the line of pcUser in pcPath into pcLine (line end removed). 0 found; -1 not found
// or unreadable. A line that does not fit the buffer is skipped to its end: reading its tail
// as a line of its own would let a long field (the comment field, which users may set) forge
// an account line.
int iFindLine(const char *pcPath, const char *pcUser, char *pcLine)
{
    std::unique_ptr<FILE, FileClose> pstFile(fopen(pcPath, "re"));
    if (pstFile == nullptr) {
        return -1;
    }
    const size_t ulUserLen = strlen(pcUser);
    char acBuf[JT_PASSWD_LINE_SIZE];
    Wipe stWipe(acBuf, sizeof(acBuf));
    bool bSkipping = false;   // inside a line that did not fit
    while (fgets(acBuf, sizeof(acBuf), pstFile.get()) != nullptr) {
        size_t ulLen = strlen(acBuf);
        bool bEnded = ulLen > 0 && acBuf[ulLen - 1] == '\n';
        bool bWhole = bEnded || feof(pstFile.get()) != 0;
        if (bSkipping || !bWhole) {
            bSkipping = !bEnded;
            continue;
        }
        if (bEnded) {
            acBuf[--ulLen] = '\0';
        }
        if (ulLen > ulUserLen && acBuf[ulUserLen] == ':' && memcmp(acBuf, pcUser, ulUserLen) == 0) {
            memcpy(pcLine, acBuf, ulLen + 1);
            return 0;
        }
    }
    return -1;
}

// The second ':' field of a line: its start and length.
const char *pcPasswdField(const char *pcLine, size_t *pulLen)
{
    const char *pcStart = strchr(pcLine, ':');
    if (pcStart == nullptr) {
        *pulLen = 0;
        return pcLine + strlen(pcLine);
    }
    ++pcStart;
    const char *pcEnd = strchr(pcStart, ':');
    *pulLen = pcEnd != nullptr ? static_cast<size_t>(pcEnd - pcStart) : strlen(pcStart);
    return pcStart;
}

// A setting of the system's preferred method, made once, for the hash an absent user costs.
const char *pcDummySetting()
{
    static const std::string strSetting = [] {
        char acSetting[CRYPT_GENSALT_OUTPUT_SIZE] = {};
        const char *pc = crypt_gensalt_rn(nullptr, 0, nullptr, 0, acSetting, sizeof(acSetting));
        return std::string(pc != nullptr && pc[0] == '$' ? pc : "");
    }();
    return strSetting.c_str();
}

}  // namespace

int iGetUserLine(const char *pcUser, char *pcLine, int *piKind)
{
    if (pcUser == nullptr || pcLine == nullptr || piKind == nullptr) {
        JT_ERR("");
        return -1;
    }
    pcLine[0] = '\0';
    if (pcUser[0] == '\0' || strlen(pcUser) >= JT_PASSWD_LINE_SIZE) {
        JT_ERR("");
        return -1;
    }
    if (iFindLine(JT_PASSWD_FILE, pcUser, pcLine) < 0) {
        JT_ERR("");
        return -1;
    }
    size_t ulLen = 0;
    pcPasswdField(pcLine, &ulLen);
    if (ulLen != 1) {
        *piKind = 2;   // the hash (or its absence) is in the passwd line itself
        return 0;
    }
    if (iFindLine(JT_SHADOW_FILE, pcUser, pcLine) < 0) {
        explicit_bzero(pcLine, JT_PASSWD_LINE_SIZE);
        JT_ERR("");
        return -1;
    }
    *piKind = 1;
    return 0;
}

int jt_iGetPasswd(const char *pcUser, char *pcOut, int iSize)
{
    if (pcOut == nullptr || iSize < 1) {
        JT_ERR("");
        return -1;
    }
    pcOut[0] = '\0';
    char acLine[JT_PASSWD_LINE_SIZE];
    Wipe stWipe(acLine, sizeof(acLine));
    int iKind = 0;
    if (iGetUserLine(pcUser, acLine, &iKind) < 0) {
        return -1;
    }
    size_t ulLen = 0;
    const char *pcField = pcPasswdField(acLine, &ulLen);
    if (ulLen > static_cast<size_t>(iSize) - 1) {
        ulLen = static_cast<size_t>(iSize) - 1;
    }
    memcpy(pcOut, pcField, ulLen);
    pcOut[ulLen] = '\0';
    return 0;
}

int jt_iCreatePasswd(const char *pcSetting, const char *pcPassword, char *pcOut, int iSize)
{
    if (pcSetting == nullptr || pcPassword == nullptr || pcOut == nullptr || iSize < 1) {
        JT_ERR("");
        return -1;
    }
    pcOut[0] = '\0';
    // crypt_data is about 32 KiB: too large for the engine task's stack.
    std::unique_ptr<crypt_data> pstData(new (std::nothrow) crypt_data());
    if (pstData == nullptr) {
        JT_ERR("");
        return -1;
    }
    Wipe stWipe(pstData.get(), sizeof(crypt_data));
    const char *pcHash = crypt_r(pcPassword, pcSetting, pstData.get());
    // A refused setting gives NULL or a failure token beginning with '*', never a hash.
    if (pcHash == nullptr || pcHash[0] != '$' || strlen(pcHash) >= static_cast<size_t>(iSize)) {
        JT_ERR("");
        return -1;
    }
    memcpy(pcOut, pcHash, strlen(pcHash) + 1);
    return 0;
}

int jt_iCheckUserAndPasswd(const char *pcUser, const char *pcHash)
{
    if (pcHash == nullptr) {
        JT_ERR("");
        return -1;
    }
    char acStored[JT_PASSWD_LINE_SIZE];
    Wipe stWipe(acStored, sizeof(acStored));
    if (jt_iGetPasswd(pcUser, acStored, sizeof(acStored)) < 0) {
        return -1;
    }
    if (!jt_bServerEqualConstTime(acStored, pcHash)) {
        JT_ERR("");
        return -1;
    }
    return 0;
}

int jt_iCheckSystemPasswd(const char *pcUser, const char *pcPassword)
{
    if (pcUser == nullptr || pcPassword == nullptr) {
        JT_ERR("");
        return -1;
    }
    char acStored[JT_PASSWD_LINE_SIZE];
    char acComputed[JT_PASSWD_LINE_SIZE];
    Wipe stWipeStored(acStored, sizeof(acStored));
    Wipe stWipeComputed(acComputed, sizeof(acComputed));
    if (jt_iGetPasswd(pcUser, acStored, sizeof(acStored)) < 0) {
        jt_iCreatePasswd(pcDummySetting(), pcPassword, acComputed, sizeof(acComputed));
        return -2;
    }
    // Only the modular crypt form: an empty field (no password), a locked one ("!", "*",
    // "!$6$...") or an old DES hash never passes.
    if (acStored[0] != '$') {
        JT_ERR("");
        return -1;
    }
    if (jt_iCreatePasswd(acStored, pcPassword, acComputed, sizeof(acComputed)) < 0) {
        return -1;
    }
    return jt_iCheckUserAndPasswd(pcUser, acComputed) < 0 ? -1 : 0;
}
