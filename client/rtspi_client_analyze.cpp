// Relay, reply header scan (see rtspi_client_analyze.h).
#include "rtspi_client_analyze.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

int rtspi_client_header_parse(const char *pcLine, int iLen, long *plBody)
{
    if (pcLine == nullptr || iLen <= 0) {
        return 0;
    }
    if ((iLen == 2 && pcLine[0] == '\r' && pcLine[1] == '\n') || (iLen == 1 && pcLine[0] == '\n')) {
        return 1;
    }
    static const char kName[] = "CONTENT-LENGTH";
    const int iName = sizeof(kName) - 1;
    const char *pcColon = static_cast<const char *>(std::memchr(pcLine, ':', static_cast<size_t>(iLen)));
    if (pcColon == nullptr) {
        return 0;
    }
    int iEnd = static_cast<int>(pcColon - pcLine);
    while (iEnd > 0 && (pcLine[iEnd - 1] == ' ' || pcLine[iEnd - 1] == '\t')) {
        iEnd--;
    }
    if (iEnd != iName) {
        return 0;
    }
    for (int i = 0; i < iName; i++) {
        if (std::toupper(static_cast<unsigned char>(pcLine[i])) != kName[i]) {
            return 0;
        }
    }
    // The value: blanks, then digits up to the line end (the line is not NUL-terminated).
    long lValue = 0;
    int i = static_cast<int>(pcColon - pcLine) + 1;
    while (i < iLen && (pcLine[i] == ' ' || pcLine[i] == '\t')) {
        i++;
    }
    for (; i < iLen && std::isdigit(static_cast<unsigned char>(pcLine[i])); i++) {
        if (lValue > 0x7fffffffL / 10) {
            lValue = 0x7fffffffL;   // beyond any body we accept; passed on whole all the same
            break;
        }
        lValue = lValue * 10 + (pcLine[i] - '0');
    }
    if (plBody != nullptr) {
        *plBody = lValue;
    }
    return 0;
}
