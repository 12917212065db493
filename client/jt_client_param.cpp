// Checks of the audio client's command line and configuration file. Every refusal prints one
// "[ERR][file][func][line]" line followed by the bracketed value that failed.
#include "jt_client_param.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "jt_common_debug.h"

// Validates the command line and the configuration table, stopping at the first bad value, and
// turns accepted option text into a jt_client_opt. Required texts share one helper for presence
// and length; numbers go through a strict parser whose -1 doubles as the refusal value, and the
// optional ones are then judged by a table of range tests. The configuration checks read a table
// the caller has already filled, and the hop limit getter expects one that passed them, since it
// tests no upper bound. The two warning functions print and count but reject nothing.
const char *const jt_client_help[] = {
    ("./client -f <file> -df <file> -ip <address> -url <url> -sp <1|2|3> [-buff <size>] [-p <4|6|0>] [-pm <0|1|2>] "
     "[-th <n>] [-dl <delay>]"),   // one line
    "----- Syntax --------------------------------------------------------- ",
    "Must argument",
    " : -f <file>      Configuration file name(63 characters)",
    " : -df <file>     Decoder parameter file name(63 characters)",
    " : -ip <address>  Source address(63 characters)",
    " : -url <url>     Connection URL(255 characters)",
    " : -sp <1|2|3>    Streaming Protocol(RTP=1/RTSP=2/HTTP=3)",
    "Option argument",
    " : [-buff <size>] RTP receive buffer size(0-8192(kbyte))",
    " : [-p <4|6|0>]   IP address family(v4=4,v6=6,both=0)",
    " : [-pm <0|1|2>]  Play mode(0=default, 1=sync SR receive time and jitter,",
    "                            2=sync RTP timestamp)",
    " : [-th <n>]      Number of Frames for Audio play threshold",
    "                  (0=default(3frames), max=500)",
    " : [-dl <delay>]  Fixed delay(0-10000(ms), default:50ms)",
    " : [-mtu <size>]  Largest RTP packet(0=default, 1500-8192(byte))",
    "---------------------------------------------------------------------- ",
};
const int jt_client_help_lines = sizeof(jt_client_help) / sizeof(jt_client_help[0]);

namespace {

constexpr int kArgRoom = 1024;   // a value that does not fit here is treated as missing

// A required text option: its presence, then its length 1..iMax, copied into pcOut.
bool bTextArg(int iArgc, char **ppcArgv, const char *pcOption, int iMax, char *pcOut)
{
    // The lookup result is status and length in one: negative means missing, otherwise it is the
    // length of the value. With -df and iMax 63, 63 characters pass and 64 are refused.
    char acValue[kArgRoom];
    const int iRet = jt_iCommonGetArg(iArgc, ppcArgv, pcOption, acValue, sizeof(acValue));
    if (iRet < 0) {
        JT_ERR("[Result:%d]", iRet);
        return false;
    }
    if (iRet < 1 || iRet > iMax) {
        JT_ERR("[ArgLen:%d]", iRet);
        return false;
    }
    if (pcOut != nullptr) {
        // The extra byte is the terminating NUL, so pcOut needs iMax + 1 bytes, as the arrays of
        // jt_client_opt have.
        memcpy(pcOut, acValue, static_cast<size_t>(iRet) + 1);
    }
    return true;
}

// The decimal value of an option text; -1 (out of every range) when it is not a number, so
// that "abc" is refused rather than read as 0.
long lNumber(const char *pcText)
{
    char *pcEnd = nullptr;
    // strtol sets errno only on failure, so a value left by an earlier call would make a good
    // number look bad.
    errno = 0;
    const long l = strtol(pcText, &pcEnd, 10);
    // Three refusals: no digits at all (also the empty text), text after the digits such as "10x",
    // and a value that overflows long.
    if (pcEnd == pcText || *pcEnd != '\0' || errno != 0) {
        return -1;
    }
    return l;
}

// One optional number: its option, the member that receives it and the test that accepts it. A new
// row also needs its name in apcOptions below, or the option is read and still warned about as
// unknown.
struct RangeArg {
    const char *pcOption;
    int jt_client_opt::*pMember;
    bool (*pfOk)(unsigned long);
};

// Rows are checked in this order, so of two bad values the one in the earlier row is reported.
const RangeArg kRangeArgs[] = {
    {"-buff", &jt_client_opt::iBuffKb, [](unsigned long ul) { return ul <= 8192; }},
    {"-p", &jt_client_opt::iFamily, [](unsigned long ul) { return ul == 0 || ul == 4 || ul == 6; }},
    {"-mtu", &jt_client_opt::iMtu, [](unsigned long ul) { return ul == 0 || (ul >= 1500 && ul <= 8192); }},
    {"-pm", &jt_client_opt::iPlayMode, [](unsigned long ul) { return ul <= 2; }},
    {"-th", &jt_client_opt::iThreshold, [](unsigned long ul) { return ul <= 500; }},
    {"-dl", &jt_client_opt::iDelayMs, [](unsigned long ul) { return ul <= 10000; }},
};

}  // namespace

int jt_iClientCheckArg(int iArgc, char **ppcArgv, jt_client_opt *pstOpt)
{
    jt_client_opt stOpt{};
    stOpt.iDelayMs = 50;
    // Five required options with one value each make the 10 arguments.
    if (ppcArgv == nullptr || iArgc - 1 < 10) {
        JT_ERR("[iArgc:%d]", iArgc);
        return -1;
    }
    if (!bTextArg(iArgc, ppcArgv, "-f", JT_CLIENT_FILE_MAX, stOpt.acConfFile) ||
        !bTextArg(iArgc, ppcArgv, "-df", JT_CLIENT_DECFILE_MAX, stOpt.acDecFile) ||
        !bTextArg(iArgc, ppcArgv, "-ip", JT_CLIENT_FILE_MAX, stOpt.acSrcIp) ||
        !bTextArg(iArgc, ppcArgv, "-url", JT_CLIENT_URL_MAX, stOpt.acUrl)) {
        return -1;
    }
    char acValue[kArgRoom];
    int iRet = jt_iCommonGetArg(iArgc, ppcArgv, "-sp", acValue, sizeof(acValue));
    if (iRet < 0) {
        JT_ERR("[Result:%d]", iRet);
        return -1;
    }
    const long lSp = lNumber(acValue);
    // Text that is no number arrives as -1, below the lowest kind, and fails here too.
    if (lSp < JT_CLIENT_SP_UDP || lSp > JT_CLIENT_SP_HTTP) {
        JT_ERR("[Value:%ld]", lSp);
        return -1;
    }
    stOpt.iProtocol = static_cast<int>(lSp);
    for (const RangeArg &stArg : kRangeArgs) {
        iRet = jt_iCommonGetArg(iArgc, ppcArgv, stArg.pcOption, acValue, sizeof(acValue));
        if (iRet <= 0) {
            continue;   // absent or empty: the default stands
        }
        const long l = lNumber(acValue);
        // Checked as unsigned: a negative value is out of range.
        if (!stArg.pfOk(static_cast<unsigned long>(l))) {
            JT_ERR("[ArgRange:%ld]", l);
            return -1;
        }
        // The cast to int loses nothing, since no test accepts more than 10000.
        stOpt.*stArg.pMember = static_cast<int>(l);
    }
    // Done after the loop so that an absent -th and an explicit "-th 0" both end as 3.
    if (stOpt.iThreshold == 0) {
        stOpt.iThreshold = 3;
    }
    // The caller's struct is written only once every check has passed; after a failure it is
    // unchanged.
    if (pstOpt != nullptr) {
        *pstOpt = stOpt;
    }
    return 0;
}

int jt_iClientChkParam(const conf_hash_tbl *pstTbl)
{
    // An absent key counts as length 0 and passes, so credentials are optional.
    for (const char *pcKey : {"RTSP_AUTH_ID", "RTSP_AUTH_PW"}) {
        const char *pc = jt_pcCommonFindHashStr(pcKey, pstTbl);
        const int iLen = pc != nullptr ? static_cast<int>(strlen(pc)) : 0;
        if (iLen > JT_CLIENT_AUTH_MAX) {
            JT_ERR("[len:%d]", iLen);
            return -1;
        }
    }
    int iPort = -1;
    // A missing or malformed port becomes -1 and fails the range test below, which makes RTP_PORT
    // mandatory.
    if (jt_iCommonFindHashIntStrict("RTP_PORT", pstTbl, &iPort) != 1) {
        iPort = -1;
    }
    if (iPort < 1 || iPort > 65535) {
        JT_ERR("[iNum:%d]", iPort);
        return -1;
    }
    int iHop = 0;
    const int iHopRet = jt_iCommonFindHashIntStrict("IPV6HOPLIMIT", pstTbl, &iHop);
    // Unlike the port, this key may be absent. A negative number such as -5 passes here, and
    // jt_iClientHopLimit later turns it into 2.
    if (iHopRet < 0 || (iHopRet == 1 && (iHop == 0 || iHop > 255))) {
        JT_ERR("[iNum:%d]", iHopRet < 0 ? -1 : iHop);
        return -1;
    }
    return 0;
}

int jt_iClientChkConfFile(const char *pcPath, const conf_hash_tbl *pstTbl)
{
    if (pcPath == nullptr || pstTbl == nullptr) {
        JT_ERR("[argument:NULL]");
        return -1;
    }
    // Without a password in the table the file's mode does not matter, and the file is not looked
    // at.
    if (jt_pcCommonFindHashStr("RTSP_AUTH_PW", pstTbl) == nullptr) {
        return 0;
    }
    struct stat stFile {};
    if (stat(pcPath, &stFile) != 0) {
        JT_ERR("[stat:%d]", errno);
        return -1;
    }
    // One read bit for group or others is enough to refuse: mode 0640 fails, 0600 passes.
    if ((stFile.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        JT_ERR("[RTSP_AUTH_PW:the configuration file is readable by group or others; chmod 600 it]");
        return -1;
    }
    return 0;
}

int jt_iClientHopLimit(const conf_hash_tbl *pstTbl)
{
    int iHop = 0;
    if (jt_iCommonFindHashIntStrict("IPV6HOPLIMIT", pstTbl, &iHop) != 1 || iHop < 0) {
        return 2;
    }
    return iHop;
}

int jt_iClientWarnUnknownArgs(int iArgc, char **ppcArgv)
{
    static const char *const apcOptions[] = {"-f", "-df", "-ip", "-url", "-sp", "-buff", "-p", "-mtu", "-pm", "-th", "-dl"};
    return jt_iCommonUnknownArgs(iArgc, ppcArgv, apcOptions, static_cast<int>(sizeof(apcOptions) / sizeof(apcOptions[0])),
                                 [](const char *pcArg, void *) {
                                     os_printf("AudioClient:Argument warning:[%s(unknown argument, ignored)]\n", pcArg);
                                 },
                                 nullptr);
}

int jt_iClientWarnUnknownKeys(const conf_hash_tbl *pstTbl)
{
    // Keep this list in step with the keys the client reads. RTSP_PORT and HTTP_PORT are listed
    // although jt_iClientChkParam does not test them.
    static const char *const apcKeys[] = {"RTSP_AUTH_ID", "RTSP_AUTH_PW", "RTP_PORT", "IPV6HOPLIMIT", "RTSP_PORT", "HTTP_PORT"};
    return jt_iCommonHashUnknownKeys(pstTbl, apcKeys, static_cast<int>(sizeof(apcKeys) / sizeof(apcKeys[0])),
                                     [](const char *pcKey, void *) {
                                         os_printf("AudioClient:Parameter warning:[%s(unknown key, ignored)]\n", pcKey);
                                     },
                                     nullptr);
}
