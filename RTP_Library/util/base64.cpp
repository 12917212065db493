// Base64 with the RFC 4648 alphabet and '=' padding: RTSP Basic credentials, the HTTP tunnel
// and SDP parameter sets. Pure functions over caller-owned buffers.
#include "base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int base64_enc(const unsigned char *pucData, int iLen, char *pcOut)
{
    if (pcOut == nullptr)
        return 0;
    if (pucData == nullptr || iLen <= 0) {
        pcOut[0] = '\0';
        return 0;
    }
    int iOut = 0;
    int i = 0;
    for (; i + 2 < iLen; i += 3) {
        const unsigned v = (pucData[i] << 16) | (pucData[i + 1] << 8) | pucData[i + 2];
        pcOut[iOut++] = kAlphabet[(v >> 18) & 0x3F];
        pcOut[iOut++] = kAlphabet[(v >> 12) & 0x3F];
        pcOut[iOut++] = kAlphabet[(v >> 6) & 0x3F];
        pcOut[iOut++] = kAlphabet[v & 0x3F];
    }
    const int iRest = iLen - i;
    if (iRest > 0) {
        const unsigned v = (pucData[i] << 16) | (iRest == 2 ? pucData[i + 1] << 8 : 0);
        pcOut[iOut++] = kAlphabet[(v >> 18) & 0x3F];
        pcOut[iOut++] = kAlphabet[(v >> 12) & 0x3F];
        pcOut[iOut++] = iRest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        pcOut[iOut++] = '=';
    }
    pcOut[iOut] = '\0';
    return iOut;
}

// Characters are placed in a group by their index in the text; a character outside the
// alphabet keeps its place with the value 0. Bytes come out at group positions 1, 2 and 3.
int base64_dec(const char *pcText, int iLen, unsigned char *pucOut, size_t ulCapacity)
{
    if (pucOut == nullptr || ulCapacity == 0)
        return -1;
    int iChars = 0;
    if (pcText != nullptr) {
        while (iChars < iLen && pcText[iChars] != '=')
            ++iChars;
    }
    const int iRem = iChars % 4;
    const size_t ulBytes = static_cast<size_t>(iChars / 4) * 3 + (iRem == 0 ? 0 : static_cast<size_t>(iRem - 1));
    if (ulBytes + 1 > ulCapacity)
        return -1;
    int iOut = 0;
    unsigned uiAcc = 0;
    for (int i = 0; i < iChars; ++i) {
        const unsigned v = static_cast<unsigned>(base2n(pcText[i]));
        switch (i % 4) {
        case 0:
            uiAcc = v << 2;
            break;
        case 1:
            pucOut[iOut++] = static_cast<unsigned char>(uiAcc | (v >> 4));
            uiAcc = (v & 0x0F) << 4;
            break;
        case 2:
            pucOut[iOut++] = static_cast<unsigned char>(uiAcc | (v >> 2));
            uiAcc = (v & 0x03) << 6;
            break;
        default:
            pucOut[iOut++] = static_cast<unsigned char>(uiAcc | v);
            break;
        }
    }
    pucOut[iOut] = '\0';
    return iOut;
}

int base2n(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0;
}
