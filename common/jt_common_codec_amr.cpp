// AMR frame lists for the programs (CMR 15, no interleaving) and the fmtp check of an AMR media.
#include "jt_common_codec_amr.h"
#include <cstdlib>
#include <cstring>
#include <string>
#include "jt_common_debug.h"

// The caller owns the returned list and gives it back through jt_vCommonCodecAmrDestroyFrameMng.
void *jt_pvCommonCodecAmrCreateFrameMng(rtp_session *pstSession)
{
    if (pstSession == nullptr) {
        JT_ERR("");
        return nullptr;
    }
    rtp_amr_priv *pstList = rtp_amr_create_priv();
    if (pstList == nullptr) {
        JT_ERR("[no memory]");
        return nullptr;
    }
    // CMR 15 asks the peer for no particular mode.
    pstList->ucCmr = 15;
    pstList->ucIll = 0;
    pstList->ucIlp = 0;
    return pstList;
}

void jt_vCommonCodecAmrDestroyFrameMng(rtp_session *pstSession, void *pvList)
{
    if (pstSession == nullptr || pvList == nullptr) {
        JT_ERR("");
        return;
    }
    // The cast is unchecked: pvList must come from the create function above.
    rtp_amr_destroy_priv(pstSession, (rtp_amr_priv *)pvList);
}

int jt_iCommonCodecAmrCheckFmtp(const char *pcFmtp)
{
    bool bOctet = false, bOther = false;
    // NULL is treated as an empty list, which is refused because octet-align=1 is missing.
    std::string strAll = pcFmtp ? pcFmtp : "";
    size_t ulPos = 0;
    while (ulPos <= strAll.size()) {
        size_t ulEnd = strAll.find(';', ulPos);
        std::string strParam = strAll.substr(ulPos, ulEnd == std::string::npos ? std::string::npos : ulEnd - ulPos);
        // Without a further semicolon the position goes one past the size, which ends the loop:
        // "octet-align=1;crc=0" (19 characters) moves it from 0 to 14 to 20.
        ulPos = ulEnd == std::string::npos ? strAll.size() + 1 : ulEnd + 1;
        size_t ulA = strParam.find_first_not_of(" \t");
        size_t ulB = strParam.find_last_not_of(" \t\r\n");
        // Empty pieces, as after a trailing semicolon, are skipped.
        if (ulA == std::string::npos) {
            continue;
        }
        strParam = strParam.substr(ulA, ulB - ulA + 1);
        size_t ulEq = strParam.find('=');
        // A name without "=" gets an empty value, so a bare "crc" counts as switched on and a bare
        // "octet-align" as off.
        std::string strName = strParam.substr(0, ulEq), strValue = ulEq == std::string::npos ? "" : strParam.substr(ulEq + 1);
        for (char &c : strName) {
            c = (char)tolower((unsigned char)c);
        }
        if (strName == "octet-align") {
            // The last octet-align decides, whereas bOther stays set once any parameter has raised
            // it.
            bOctet = strValue == "1";
        } else if ((strName == "crc" || strName == "robust-sorting") && strValue != "0") {
            bOther = true;
        } else if (strName == "interleaving" && strValue != "0") {
            bOther = true;   // GStreamer writes interleaving=0 for none
        }
    }
    if (!bOctet || bOther) {
        JT_ERR("[AMR fmtp \"%s\" is not plain octet-aligned]", strAll.c_str());
        return -1;
    }
    return 0;
}
