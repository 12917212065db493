// Params from a name=value file (see param_file.h).
#include "param_file.h"

#include <cstdio>
#include <cstring>

// Splits each line at its first '=' into a map entry, which pcParamMapLookup later finds by exact
// name. The pointer a lookup returns leads into the map's own string, so it lasts only as long as
// that entry.
int iParamFileRead(const char *pcPath, ParamMap *pMap)
{
    FILE *pf = fopen(pcPath, "r");
    if (pf == nullptr) {
        return -1;
    }
    char acLine[4096];
    while (fgets(acLine, sizeof(acLine), pf) != nullptr) {
        acLine[strcspn(acLine, "\r\n")] = '\0';
        char *pcStart = acLine + strspn(acLine, " \t");
        char *pcEq = strchr(pcStart, '=');
        if (pcStart[0] == '#' || pcEq == nullptr) {
            continue;
        }
        // The line " a = b=c" gives the name "a" and the value " b=c": blanks go around the name
        // but stay in the value.
        std::string strName(pcStart, static_cast<size_t>(pcEq - pcStart));
        while (!strName.empty() && (strName.back() == ' ' || strName.back() == '\t')) {
            strName.pop_back();
        }
        pMap->emplace(strName, pcEq + 1);
    }
    fclose(pf);
    return 0;
}

const char *pcParamMapLookup(const char *pcName, void *pvUser)
{
    const auto *pMap = static_cast<const ParamMap *>(pvUser);
    auto it = pMap->find(pcName);
    return it != pMap->end() ? it->second.c_str() : nullptr;
}
