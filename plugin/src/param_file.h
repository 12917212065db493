// A page's params kept in a text file (name=value lines, '#' starts a comment), the param
// source of the host programs that run the control's cores outside a browser.
#pragma once

#include <map>
#include <string>

using ParamMap = std::map<std::string, std::string>;

// Reads name=value lines; the value runs to the line's end (CR removed); the first line of a
// name wins. 0; -1 when the file cannot be read.
int iParamFileRead(const char *pcPath, ParamMap *pMap);

// A ParamLookup (server_param.h) over a ParamMap given as pvUser.
const char *pcParamMapLookup(const char *pcName, void *pvUser);
