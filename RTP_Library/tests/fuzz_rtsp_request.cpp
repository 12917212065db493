// Fuzz target: RTSP and HTTP request, status and header lines of one message (the text a peer
// sends), then the authentication checks and header writers over what the headers set.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "http_analyze.h"
#include "rtsp_analyze.h"
#include "rtsp_auth.h"
#include "wrapper_sys.h"

// Cuts the input after its first byte into lines and pushes them through two parser families side
// by side. The first line goes to the request and reply parsers, and later lines go to the header
// parsers. What they find builds up in one RTSP work area, one HTTP work area and one header list.
// The authentication functions then run over the work area's stAuth, so they must follow the loop.
// The first byte is used again there for the digest method and an output size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static const bool bInit = os_cre_disp() == 0;   // cnonces come from create_uuid
    (void)bInit;
    // An empty input has no side byte to read.
    if (ulSize == 0 || ulSize > 16384) {
        return 0;
    }
    // The first byte picks the side (server reads Authorization, client WWW-Authenticate).
    const uint8_t ucSide = pucData[0] & 1;
    auto pstWork = std::make_unique<rtsp_workarea>();
    pstWork->ucState = ucSide;
    rtsp_workarea_init(pstWork.get());
    http_workarea stHttp{};
    rtsp_header_list stList{};
    rtsp_header_init(&stList);

    std::vector<char> vLine;
    size_t ulPos = 1;
    int iLine = 0;
    while (ulPos < ulSize) {
        size_t ulEnd = ulPos;
        while (ulEnd < ulSize && pucData[ulEnd] != '\n') {
            ulEnd++;
        }
        // The newline stays with its line; a last line without one ends at ulSize. "A\r\nB" gives
        // lengths 3 and 1.
        if (ulEnd < ulSize) {
            ulEnd++;
        }
        vLine.assign(pucData + ulPos, pucData + ulEnd);
        const int iLen = static_cast<int>(vLine.size());
        vLine.push_back('\0');
        // The parsers take writable text, so each one gets its own copy and cannot see another's
        // edits.
        std::vector<char> vCopy = vLine;
        if (iLine == 0) {
            rtsp_request_parse(pstWork.get(), vLine.data(), iLen);
            http_request_parse(&stHttp, vCopy.data(), iLen);
            vCopy = std::vector<char>(pucData + ulPos, pucData + ulEnd);
            vCopy.push_back('\0');
            rtsp_reply_parse(pstWork.get(), vCopy.data(), iLen);
            vCopy = std::vector<char>(pucData + ulPos, pucData + ulEnd);
            vCopy.push_back('\0');
            http_reply_parse(&stHttp, vCopy.data(), iLen);
        } else {
            rtsp_header_parse(pstWork.get(), vLine.data(), iLen, &stList);
            http_header_parse(&stHttp, vCopy.data(), iLen);
        }
        iLine++;
        ulPos = ulEnd;
    }

    char acOut[RTSP_AUTH_WWW_BUF];
    rtsp_auth_info *pstAuth = &pstWork->stAuth;
    if (pstAuth->iMode == RTSP_AUTH_BASIC) {
        rtsp_auth_basic_base64dec(pstAuth->acBasic, pstAuth->acUser, pstAuth->acPassword);
    }
    // Replaces any method left by the headers with 0 to 11. A first byte of 29 gives side 1,
    // method 5 and, below, size 232.
    pstAuth->iDigestMethod = pucData[0] % 12;
    rtsp_auth_check(pstAuth, "password");
    rtsp_auth_digest_info_check(pstAuth, pstWork->acUrl);
    rtsp_auth_authenticate_header_create(pstAuth, acOut, static_cast<int>(pucData[0]) * 8);
    int iSize = static_cast<int>(sizeof(acOut));
    rtsp_auth_authorization_header_create(pstAuth, pstWork->acUrl, pucData[0] % 12, acOut, &iSize);
    rtsp_auth_request_clear(pstAuth);
    rtsp_header_make_lines(&stList, acOut, static_cast<int>(sizeof(acOut)));

    rtsp_header_destroy(&stList);
    rtsp_rtp_info_clear(pstWork.get());
    rtsp_conn_destroy(stHttp.pstReplyHolder);
    return 0;
}
