// Param rules and the server params' read (see server_param.h).
#include "server_param.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Reads the text in base 10 and tells three refusals apart only as far as the state allows:
// over-long text is TOO_LONG, while text that is not a number and a number outside 32 bits are
// both ABSENT. *plValue is cleared first, so every refusal leaves it 0.
int32_t lParamIntRule(const char *pcText, int32_t *plValue)
{
    *plValue = 0;
    if (pcText == nullptr || pcText[0] == '\0') {
        return VIEWER_PARAM_ABSENT;
    }
    // The longest 32-bit value, "-2147483648", has exactly 11 characters. The count stops at 12,
    // which is enough to see that a text is too long without walking all of it.
    if (strnlen(pcText, PARAM_INT_TEXT_MAX + 1) > PARAM_INT_TEXT_MAX) {
        return VIEWER_PARAM_TOO_LONG;
    }
    // The whole text must be the number: "12ab" and " " convert to nothing.
    errno = 0;
    char *pcEnd = nullptr;
    const long long llValue = strtoll(pcText, &pcEnd, 10);
    // Eleven digits can exceed 32 bits but still fit a long long, so "99999999999" converts and is
    // then turned away by the range test instead of wrapping. strtoll skips leading blanks and
    // takes a sign, so " 12" gives 12, while "12 " is refused for its tail.
    if (errno != 0 || pcEnd == pcText || *pcEnd != '\0' || llValue < INT32_MIN || llValue > INT32_MAX) {
        return VIEWER_PARAM_ABSENT;
    }
    *plValue = static_cast<int32_t>(llValue);
    return VIEWER_PARAM_GIVEN;
}

// Writes pcField only when the text is given, terminator included. An absent or too long text
// leaves the field as it was, which is why the caller must zero it beforehand.
int32_t lParamTextRule(const char *pcText, char *pcField, int iLimit)
{
    if (pcText == nullptr || pcText[0] == '\0') {
        return VIEWER_PARAM_ABSENT;
    }
    // With a limit of 8, seven characters and their terminator are copied, and eight characters
    // are too long.
    const size_t ulLen = strnlen(pcText, static_cast<size_t>(iLimit));
    if (ulLen >= static_cast<size_t>(iLimit)) {
        return VIEWER_PARAM_TOO_LONG;
    }
    memcpy(pcField, pcText, ulLen + 1);
    return VIEWER_PARAM_GIVEN;
}

void vParamFieldRead(const char *pcText, void *pvValue, void *pvState, int iLimit)
{
    int32_t lState;
    if (iLimit > 0) {
        lState = lParamTextRule(pcText, static_cast<char *>(pvValue), iLimit);
    } else {
        int32_t lValue = 0;
        lState = lParamIntRule(pcText, &lValue);
        // Value and state are addressed by untyped pointers into a record, so they are copied as
        // bytes. The integer is stored even when refused, as 0.
        memcpy(pvValue, &lValue, sizeof(lValue));
    }
    memcpy(pvState, &lState, sizeof(lState));
}

namespace {

// One param of ServerParam: its name, where its value and state lie, and its text limit (0 for
// an integer).
struct ServerParamField {
    const char *pcName;
    size_t ulValue;
    size_t ulState;
    int iLimit;
};

// SP_TEXT(Ttl, n) would look for caTtl and iTtlState, SP_INT(Ttl) for iTtl and iTtlState. A table
// entry therefore compiles only if ServerParam has both members under these names.
#define SP_TEXT(name, limit) {#name, offsetof(ServerParam, ca##name), offsetof(ServerParam, i##name##State), limit}
#define SP_INT(name) {#name, offsetof(ServerParam, i##name), offsetof(ServerParam, i##name##State), 0}

// In the order the control reads them.
const ServerParamField kFields[] = {
    SP_TEXT(SourceAddress4, SERVER_ADDRESS_LIMIT),   SP_TEXT(SourceAddress6, SERVER_ADDRESS_LIMIT),
    SP_TEXT(MulticastAddress4, SERVER_ADDRESS_LIMIT), SP_TEXT(MulticastAddress6, SERVER_ADDRESS_LIMIT),
    SP_TEXT(SdpSessionName, SERVER_SDP_TEXT_LIMIT),  SP_TEXT(SdpUserName, SERVER_SDP_TEXT_LIMIT),
    SP_TEXT(SdpEmailAddress, SERVER_SDP_TEXT_LIMIT), SP_TEXT(SdpPhoneNumber, SERVER_SDP_TEXT_LIMIT),
    SP_INT(UnicastPortMin),                          SP_INT(UnicastPortMax),
    SP_INT(MulticastPortMin),                        SP_INT(MulticastPortMax),
    SP_INT(Ttl),                                     SP_INT(SessionTimeout),
    SP_TEXT(RtspServerPort, SERVER_PORT_LIST_LIMIT), SP_TEXT(HttpServerPort, SERVER_PORT_LIST_LIMIT),
    SP_INT(RtspSessionMax),                          SP_INT(RtpMtu),
    SP_INT(IpAddressFamily),                         SP_INT(NicNumber),
    SP_TEXT(ConfFile, SERVER_CONF_FILE_LIMIT),       SP_INT(MessageBoxLevel),
};

}  // namespace

// The record is zeroed before the loop because refused text params are never written. Each
// looked-up text is used up before the next lookup, and acName lives for one pass only, so
// pfLookup must not keep the name's pointer.
void vServerParamRead(ServerParam *pstParam, ParamLookup pfLookup, void *pvUser)
{
    *pstParam = ServerParam{};
    auto *pucBase = reinterpret_cast<unsigned char *>(pstParam);
    for (const ServerParamField &st : kFields) {
        // The param names are the field names with their type letters.
        char acName[48];
        // The prefix follows the same test of iLimit that picks the rule in vParamFieldRead. The
        // longest name in the table, "caMulticastAddress4", takes 20 bytes with its terminator;
        // snprintf would cut a name that outgrew the buffer.
        snprintf(acName, sizeof(acName), "%s%s", st.iLimit > 0 ? "ca" : "i", st.pcName);
        vParamFieldRead(pfLookup(acName, pvUser), pucBase + st.ulValue, pucBase + st.ulState, st.iLimit);
    }
    // A level that was refused as too long or not a number ends up here as well, so the state of
    // this param does not tell a default from a given 0.
    if (pstParam->iMessageBoxLevelState != VIEWER_PARAM_GIVEN) {
        pstParam->iMessageBoxLevel = 0;
        pstParam->iMessageBoxLevelState = VIEWER_PARAM_GIVEN;
    }
}
