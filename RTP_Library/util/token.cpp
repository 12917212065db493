// Text splitters used by every parser (RTSP, HTTP, SDP, configuration). They work in place on
// the caller's text and keep no state.
#include "token.h"

#include <cstddef>

// Rules, in scan order over positions 0 .. iLen-1 (callers pass the text length plus one so
// that the terminating NUL is scanned):
//  - '"' toggles the quote flag and stays in the field;
//  - LF, or CR immediately followed by LF, ends the text in or out of quotes: it becomes NUL, the
//    current field is stored, and the start of that last field is returned;
//  - a CR at the last scanned position ends the scan without storing the current field; any
//    other CR is an ordinary character;
//  - outside quotes, NUL or the delimiter (cDelim 0: NUL only) ends the field: it becomes NUL,
//    the field is stored and the blanks after it are skipped; once *piCount fields are stored
//    the scan stops and the rest after the blanks is returned unsplit;
//  - at the end of the length the unterminated current field is not stored; its start is
//    returned.
char *split_field(char **ppcFields, int *piCount, char cDelim, char *pcText, int iLen)
{
    if (piCount == nullptr)
        return pcText;
    if (iLen <= 0 || pcText == nullptr || ppcFields == nullptr || *piCount <= 0) {
        *piCount = 0;
        return pcText;
    }
    const int iWant = *piCount;
    int iFound = 0;
    bool bQuoted = false;
    char *pcStart = pcText;
    for (int i = 0; i < iLen; ++i) {
        const char c = pcText[i];
        if (c == '\r') {
            if (i + 1 >= iLen)
                break;
            if (pcText[i + 1] != '\n')
                continue;   // a lone CR is an ordinary character
        }
        if (c == '\n' || c == '\r') {
            pcText[i] = '\0';
            ppcFields[iFound++] = pcStart;
            *piCount = iFound;
            return pcStart;
        }
        if (c == '"') {
            bQuoted = !bQuoted;
            continue;
        }
        if (bQuoted || (c != '\0' && (cDelim == '\0' || c != cDelim)))
            continue;
        pcText[i] = '\0';
        ppcFields[iFound++] = pcStart;
        int j = i + 1;
        while (j < iLen && pcText[j] == ' ')
            ++j;
        if (iFound >= iWant) {
            *piCount = iFound;
            return pcText + j;
        }
        pcStart = pcText + j;
        i = j - 1;   // the character after the blanks is examined like every other
    }
    *piCount = iFound;
    return pcStart;
}

int get_line_len(const char *pcText, int iLen, int iMode)
{
    if (pcText == nullptr)
        return -1;
    for (int i = 0; i < iLen; ++i) {
        switch (iMode) {
        case 0:
            if (pcText[i] == '\r' && i + 1 < iLen && pcText[i + 1] == '\n')
                return i + 2;
            break;
        case 1:
            if (pcText[i] == '\n')
                return i + 1;
            break;
        case 2:
            if (pcText[i] == '\r')
                return i + 1;
            break;
        default:
            return -1;
        }
    }
    return -1;
}

void delete_char(char *pcText, int *piLen, char cChar)
{
    if (pcText == nullptr || piLen == nullptr)
        return;
    int iOut = 0;
    for (int i = 0; i < *piLen; ++i) {
        if (pcText[i] != cChar)
            pcText[iOut++] = pcText[i];
    }
    pcText[iOut] = '\0';
    *piLen = iOut;
}
