// In-place text helpers shared by the RTSP, HTTP and SDP parsers of this library (private to
// it; not part of the RTSP interface). Pure functions over the caller's buffer; thread-safe.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>

// Skips leading blanks and tabs and cuts trailing blanks, tabs, CR and LF.
inline char *rtsp_text_trim(char *pcText)
{
    while (*pcText == ' ' || *pcText == '\t') {
        pcText++;
    }
    size_t ulLen = std::strlen(pcText);
    while (ulLen > 0 && std::strchr(" \t\r\n", pcText[ulLen - 1]) != nullptr) {
        pcText[--ulLen] = '\0';
    }
    return pcText;
}

// Splits at cDelim into at most iMax trimmed fields; text after the iMax-th field's end is
// dropped. Returns the number of fields (0 for NULL).
inline int rtsp_text_split(char *pcText, char cDelim, char **apcOut, int iMax)
{
    if (pcText == nullptr || iMax <= 0) {
        return 0;
    }
    int iCount = 0;
    char *pcField = pcText;
    while (iCount < iMax) {
        char *pcEnd = std::strchr(pcField, cDelim);
        if (pcEnd != nullptr) {
            *pcEnd = '\0';
        }
        apcOut[iCount++] = rtsp_text_trim(pcField);
        if (pcEnd == nullptr) {
            break;
        }
        pcField = pcEnd + 1;
        if (iCount == iMax) {
            break;
        }
    }
    return iCount;
}

// Cuts the text at the first cDelim; returns the trimmed text after it, or NULL when absent.
inline char *rtsp_text_cut(char *pcText, char cDelim)
{
    char *pcAt = std::strchr(pcText, cDelim);
    if (pcAt == nullptr) {
        return nullptr;
    }
    *pcAt = '\0';
    return rtsp_text_trim(pcAt + 1);
}

// Copies pcSrc when it fits (with its NUL) into ulSize bytes: 0; otherwise -1 and pcDst unchanged.
inline int rtsp_text_store(char *pcDst, size_t ulSize, const char *pcSrc)
{
    size_t ulLen = std::strlen(pcSrc);
    if (ulLen >= ulSize) {
        return -1;
    }
    std::memcpy(pcDst, pcSrc, ulLen + 1);
    return 0;
}

// Stores a URL of at most 255 characters into a 256-byte field, without one trailing '/'.
inline int rtsp_text_store_url(char *pcDst, const char *pcUrl)
{
    size_t ulLen = std::strlen(pcUrl);
    if (ulLen > 255) {
        return -1;
    }
    std::memcpy(pcDst, pcUrl, ulLen + 1);
    if (ulLen > 0 && pcDst[ulLen - 1] == '/') {
        pcDst[ulLen - 1] = '\0';
    }
    return 0;
}

// Terminates the line at iLen and at its first CR or LF.
inline void rtsp_text_line_end(char *pcLine, int iLen)
{
    pcLine[iLen] = '\0';
    pcLine[std::strcspn(pcLine, "\r\n")] = '\0';
}

// Splits a request line at runs of blanks into at most 3 fields (apcOut: 3 entries). Returns
// the number of fields, 4 when there are more than three.
inline int rtsp_text_request_fields(char *pcLine, int iLen, char **apcOut)
{
    rtsp_text_line_end(pcLine, iLen);
    int iCount = 0;
    char *pc = pcLine;
    for (;;) {
        while (*pc == ' ') {
            pc++;
        }
        if (*pc == '\0') {
            return iCount;
        }
        if (iCount == 3) {
            return 4;
        }
        apcOut[iCount++] = pc;
        pc += std::strcspn(pc, " ");
        if (*pc == ' ') {
            *pc++ = '\0';
        }
    }
}

// Splits a status line "version code reason": the code (0..999), or -1 when there is no
// version or no all-digit code. The reason is the rest of the line (may be empty).
inline int rtsp_text_status_fields(char *pcLine, int iLen, char **ppcVersion, char **ppcReason)
{
    rtsp_text_line_end(pcLine, iLen);
    char *pc = pcLine;
    while (*pc == ' ') {
        pc++;
    }
    *ppcVersion = pc;
    pc += std::strcspn(pc, " ");
    if (*pc != ' ' || pc == *ppcVersion) {
        return -1;
    }
    *pc++ = '\0';
    while (*pc == ' ') {
        pc++;
    }
    char *pcCode = pc;
    size_t ulDigits = std::strspn(pcCode, "0123456789");
    if (ulDigits == 0 || ulDigits > 3 || (pcCode[ulDigits] != ' ' && pcCode[ulDigits] != '\0')) {
        return -1;
    }
    pc = pcCode + ulDigits;
    if (*pc == ' ') {
        *pc++ = '\0';
    }
    int iCode = static_cast<int>(std::strtol(pcCode, nullptr, 10));
    while (*pc == ' ') {
        pc++;
    }
    *ppcReason = pc;
    return iCode;
}

// Splits a header line "Name: value": 0 at the empty line, -1 without ':' or with an empty
// name, 1 with *ppcName (trailing blanks cut) and *ppcValue (blanks skipped, cut at CR/LF).
inline int rtsp_text_header_fields(char *pcLine, int iLen, char **ppcName, char **ppcValue)
{
    rtsp_text_line_end(pcLine, iLen);
    if (pcLine[0] == '\0') {
        return 0;
    }
    char *pcColon = std::strchr(pcLine, ':');
    if (pcColon == nullptr) {
        return -1;
    }
    *pcColon = '\0';
    size_t ulName = std::strlen(pcLine);
    while (ulName > 0 && (pcLine[ulName - 1] == ' ' || pcLine[ulName - 1] == '\t')) {
        pcLine[--ulName] = '\0';
    }
    if (ulName == 0) {
        return -1;
    }
    *ppcName = pcLine;
    *ppcValue = rtsp_text_trim(pcColon + 1);
    return 1;
}
