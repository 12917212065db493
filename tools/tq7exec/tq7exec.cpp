// tq7exec: setting file, command, run and XML reply of the CGI command runner (see tq7exec.h).
#include "tq7exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Characters the shell treats specially inside or around a word: a backslash before each keeps
// the value one literal word (no end, chain, redirect, substitution, glob, split or quote).
constexpr std::string_view ESCAPED_CHARS = "`*?|&<>$;\"\\ \t\n\r'()[]{}~#!";
// Characters after which the next character begins a shell word.
constexpr std::string_view WORD_BREAKS = " \t\n;&|()<>`";

// A null pcXsl leaves the stylesheet line out. The empty line after Content-type ends the CGI
// headers, so the XML declaration is the first thing in the body.
void vXmlHeader(FILE *pstOut, const char *pcXsl)
{
    fputs("Content-type: text/xml\n\n", pstOut);
    fputs("<?xml version=\"1.0\"?>\n", pstOut);
    if (pcXsl != nullptr) {
        fputs("<?xml-stylesheet type=\"text/xsl\" href=\"", pstOut);
        // The URL stands between double quotes in the stylesheet line, so a raw '"' would end it
        // early; "x?a=1&b=2" is written as "x?a=1&amp;b=2".
        for (const char *pc = pcXsl; *pc != '\0'; pc++) {
            switch (*pc) {
            case '&': fputs("&amp;", pstOut); break;
            case '<': fputs("&lt;", pstOut); break;
            case '"': fputs("&quot;", pstOut); break;
            default: fputc(*pc, pstOut); break;
            }
        }
        fputs("\"?>\n", pstOut);
    }
}

// Compares whole components between slashes, so "/a/../b" is refused while "/a..b" and "/..x"
// pass. Without a further '/', find gives npos and substr takes the rest as the last component.
bool bHasDotDotComponent(std::string_view sv)
{
    while (!sv.empty()) {
        size_t ul = sv.find('/');
        if (sv.substr(0, ul) == "..") {
            return true;
        }
        if (ul == std::string_view::npos) {
            break;
        }
        sv.remove_prefix(ul + 1);
    }
    return false;
}

// Appends units (an escaped character is one two-byte unit) while the piece has room.
struct piece_builder {
    std::string str;
    // Stays set once a unit has not fitted. Otherwise a shorter unit later on could still slip in
    // behind the one that was dropped.
    bool bFull = false;
    void add(std::string_view svUnit)
    {
        if (bFull || str.size() + svUnit.size() > BSP_PIECE_MAX) {
            bFull = true;
            return;
        }
        str.append(svUnit);
    }
    // Adds literal text one character at a time, so an overlong text is cut exactly at the limit
    // instead of being dropped whole: of a 1200-character prefix the first 999 stay.
    void addLiteral(std::string_view sv)
    {
        for (char c : sv) {
            add(std::string_view(&c, 1));
        }
    }
};

// Reads a width or precision at *pul: up to 3 digits (a longer one, or more, refuses the format).
bool bDigits(std::string_view svFormat, size_t *pul, int *piValue)
{
    // Counts digits rather than checking the value. The flag loop of bsp_format_parse has already
    // taken leading zeros, so "%0005d" reaches here with the one digit 5. No digits at all is
    // accepted and leaves *piValue as it was.
    size_t ulDigits = 0;
    for (; *pul < svFormat.size() && svFormat[*pul] >= '0' && svFormat[*pul] <= '9'; (*pul)++, ulDigits++) {
        *piValue = *piValue * 10 + (svFormat[*pul] - '0');
    }
    return ulDigits <= 3;
}

// Spaces that fill a conversion of ulLen characters to the width.
size_t ulPadding(const bsp_format &stFormat, size_t ulLen)
{
    const size_t ulWidth = static_cast<size_t>(stFormat.iWidth);
    return ulLen < ulWidth ? ulWidth - ulLen : 0;
}

// printf's %d: the precision is the least number of digits (0 prints nothing for 0, and it
// turns the '0' flag off); the width then pads with spaces, or zeros after the sign.
std::string strNumber(const bsp_format &stFormat, long long llValue)
{
    // The sign is kept apart from the digits so that zeros can go between them: "%05d" with -42
    // has digits "42", sign "-" and padding 2, which gives "-0042". With "%5.3d", 7 becomes "007"
    // and then "  007".
    std::string strDigits = std::to_string(llValue < 0 ? -llValue : llValue);
    if (stFormat.iPrecision >= 0) {
        if (llValue == 0 && stFormat.iPrecision == 0) {
            strDigits.clear();
        } else if (strDigits.size() < static_cast<size_t>(stFormat.iPrecision)) {
            strDigits.insert(0, static_cast<size_t>(stFormat.iPrecision) - strDigits.size(), '0');
        }
    }
    const std::string strSign = llValue < 0 ? "-" : stFormat.bPlus ? "+" : stFormat.bSpace ? " " : "";
    const size_t ulPad = ulPadding(stFormat, strSign.size() + strDigits.size());
    // '-' is tested before '0', so a format with both flags pads on the right with spaces; zeros
    // there would change the number.
    if (stFormat.bLeft) {
        return strSign + strDigits + std::string(ulPad, ' ');
    }
    if (stFormat.bZero && stFormat.iPrecision < 0) {
        return strSign + std::string(ulPad, '0') + strDigits;
    }
    return std::string(ulPad, ' ') + strSign + strDigits;
}

// The number is not escaped: strNumber yields only digits, a sign and spaces. A format without a
// conversion gives its literal text alone, because all of it is then in the prefix.
std::string strNumberPiece(const bsp_format &stFormat, long long llValue)
{
    piece_builder st;
    st.addLiteral(stFormat.strPrefix);
    if (stFormat.bConversion) {
        st.addLiteral(strNumber(stFormat, llValue));
    }
    st.addLiteral(stFormat.strSuffix);
    return st.str;
}

// Takes either one ASCII character or one complete multi-byte sequence. A ']' is only counted here
// and written when the next other character shows whether it belongs to a "]]>", so the check also
// works when the three characters arrive in separate calls.
void vCdataPut(bsp_cdata_writer *p, const char *pc, size_t ul)
{
    // Two or more ']' before a '>' would close the section: end it between them and the '>'.
    if (ul == 1 && pc[0] == ']') {
        p->iBrackets++;
        return;
    }
    // For "]]>" the two held brackets go out first, then the section is closed and reopened, then
    // '>' follows: "]]]]><![CDATA[>". A reader joins the two sections back into "]]>".
    const bool bClose = ul == 1 && pc[0] == '>' && p->iBrackets >= 2;
    for (; p->iBrackets > 0; p->iBrackets--) {
        fputc(']', p->pstOut);
    }
    if (bClose) {
        fputs("]]><![CDATA[", p->pstOut);
    }
    fwrite(pc, 1, ul, p->pstOut);
}

void vCdataByte(bsp_cdata_writer *p, unsigned char uc);

// Drops the unfinished sequence and writes a single '?' for it, however many of its bytes had been
// collected.
void vCdataBad(bsp_cdata_writer *p)
{
    p->iUtf8Have = 0;
    p->iUtf8Need = 0;
    vCdataPut(p, "?", 1);
}

// A UTF-8 state machine fed byte by byte. iUtf8Need is 0 between characters; after a lead byte it
// holds the sequence length, and the bytes wait in aucUtf8 until the sequence is complete. A
// character split over two reads of the command's output is therefore still recognised.
void vCdataByte(bsp_cdata_writer *p, unsigned char uc)
{
    if (p->iUtf8Need > 0) {
        bool bOk = (uc & 0xC0) == 0x80;
        if (bOk && p->iUtf8Have == 1) {
            // Second-byte ranges that exclude overlong forms, surrogates and code points past U+10FFFF.
            const unsigned char ucLead = p->aucUtf8[0];
            bOk = !((ucLead == 0xE0 && uc < 0xA0) || (ucLead == 0xED && uc > 0x9F) ||
                    (ucLead == 0xF0 && uc < 0x90) || (ucLead == 0xF4 && uc > 0x8F));
        }
        // The byte that broke the sequence may itself be valid, so it is handled again as the
        // start of a character: E2 82 41 gives "?A". vCdataBad has set iUtf8Need to 0 by then, so
        // the nested call cannot come back to this branch.
        if (!bOk) {
            vCdataBad(p);
            vCdataByte(p, uc);
            return;
        }
        p->aucUtf8[p->iUtf8Have++] = uc;
        if (p->iUtf8Have < p->iUtf8Need) {
            return;
        }
        // The length is saved and the state cleared before the character is written, so both ways
        // out below leave the writer ready for a new character.
        const int iLen = p->iUtf8Need;
        p->iUtf8Have = 0;
        p->iUtf8Need = 0;
        // U+FFFE and U+FFFF are not XML characters.
        if (iLen == 3 && p->aucUtf8[0] == 0xEF && p->aucUtf8[1] == 0xBF && p->aucUtf8[2] >= 0xBE) {
            vCdataPut(p, "?", 1);
            return;
        }
        vCdataPut(p, reinterpret_cast<const char *>(p->aucUtf8), static_cast<size_t>(iLen));
        return;
    }
    if (uc < 0x80) {
        if (uc < 0x20 && uc != '\t' && uc != '\n' && uc != '\r') {
            vCdataPut(p, "?", 1);
            return;
        }
        const char c = static_cast<char>(uc);
        vCdataPut(p, &c, 1);
        return;
    }
    // Picks the sequence length from the lead byte. C0 and C1 could only begin overlong forms, F5
    // and above would pass U+10FFFF, and 80 to BF are continuation bytes without a lead; these get
    // 0 and become '?'.
    int iNeed = uc >= 0xC2 && uc <= 0xDF ? 2 : uc >= 0xE0 && uc <= 0xEF ? 3 : uc >= 0xF0 && uc <= 0xF4 ? 4 : 0;
    if (iNeed == 0) {
        vCdataPut(p, "?", 1);
        return;
    }
    p->aucUtf8[0] = uc;
    p->iUtf8Have = 1;
    p->iUtf8Need = iNeed;
}

// Turns the result of pclose into the number for the status element: exit code 3 gives 3, an end
// by signal 9 gives 137.
int iExitStatus(int iWait)
{
    // Here -1 means that pclose itself failed. It has to be tested first, since the macros below
    // would decode it as if it were a wait status.
    if (iWait == -1) {
        return 1;
    }
    if (WIFSIGNALED(iWait)) {
        return 128 + WTERMSIG(iWait);   // as the shell reports a command ended by a signal
    }
    return WEXITSTATUS(iWait);
}

// BSP_RESULT_MAX: decimal digits only, above 0, within an int. -1 when it is not.
int iParseResultMax(const std::string &str)
{
    // INT_MAX has ten digits, so nothing longer is needed, and ten digits cannot overflow the long
    // long below. Leading zeros count towards the ten.
    if (str.empty() || str.size() > 10) {
        return -1;
    }
    long long ll = 0;
    for (char c : str) {
        if (c < '0' || c > '9') {
            return -1;
        }
        ll = ll * 10 + (c - '0');
    }
    return ll > 0 && ll <= INT_MAX ? static_cast<int>(ll) : -1;
}

// The 0 becomes the result of tq7exec_run: a refused request is reported in the reply, whose
// status element is 1, and not through the return value.
int iErrorReply(FILE *pstOut, const char *pcXsl, const char *pcMessage)
{
    bsp_write_error_reply(pstOut, pcXsl, pcMessage);
    return 0;
}

}  // namespace

// The row is reset first, so fields that a short line lacks stay empty. The line ",,,true" gives
// an empty name and the format "true".
bool bsp_setting_parse_line(std::string_view svLine, bsp_setting_row *pstRow)
{
    *pstRow = bsp_setting_row{};
    svLine = svLine.substr(0, svLine.find_first_of("\r\n"));
    if (svLine.empty() || svLine[0] == '#') {
        return false;
    }
    size_t ulField = 0;
    size_t ulPos = 0;
    // Each turn takes one field, and ulNext is the comma after it or npos at the end of the line.
    // ulPos never passes the end of the line, so a trailing comma yields one more empty field and
    // substr does not throw.
    while (ulField < BSP_SETTING_FIELDS) {
        std::string_view svField;
        size_t ulNext;
        if (ulPos < svLine.size() && svLine[ulPos] == '"') {
            // grammar: "quoted, text" up to the next quote; commas inside are kept
            size_t ulClose = svLine.find('"', ulPos + 1);
            // Without a closing quote the field runs to the end of the line. With one, text
            // between the quote and the next comma is dropped. A quote that is not the first
            // character of a field is ordinary text.
            if (ulClose == std::string_view::npos) {
                svField = svLine.substr(ulPos + 1);
                ulNext = std::string_view::npos;
            } else {
                svField = svLine.substr(ulPos + 1, ulClose - ulPos - 1);
                ulNext = svLine.find(',', ulClose + 1);
            }
        } else {
            ulNext = svLine.find(',', ulPos);
            svField = svLine.substr(ulPos, ulNext == std::string_view::npos ? std::string_view::npos : ulNext - ulPos);
        }
        if (ulField < BSP_USED_FIELDS) {
            pstRow->astrField[ulField].assign(svField);
        }
        ulField++;
        if (ulNext == std::string_view::npos) {
            break;
        }
        ulPos = ulNext + 1;
    }
    if (pstRow->astrField[BSP_FORMAT].empty()) {
        return false;
    }
    // Only the exact word NUMBER selects number handling; an empty type or other spelling is
    // treated as text.
    pstRow->bNumber = pstRow->astrField[BSP_TYPE] == "NUMBER";
    return true;
}

// Splits the format at its conversion: text before it goes to strPrefix, text after it to
// strSuffix. "-n %d%%" gives the prefix "-n " and the suffix "%". On false *pstFormat may be
// partly filled.
bool bsp_format_parse(std::string_view svFormat, char cConv, bsp_format *pstFormat)
{
    *pstFormat = bsp_format{};
    for (size_t i = 0; i < svFormat.size(); i++) {
        std::string &strOut = pstFormat->bConversion ? pstFormat->strSuffix : pstFormat->strPrefix;
        if (svFormat[i] != '%') {
            strOut.push_back(svFormat[i]);
            continue;
        }
        if (i + 1 < svFormat.size() && svFormat[i + 1] == '%') {
            strOut.push_back('%');
            i++;
            continue;
        }
        if (pstFormat->bConversion) {
            return false;   // a second conversion would read an argument that is not there
        }
        // grammar: '%' flags* width? ('.' precision?)? conversion, as printf reads it ('#' has
        // no effect on either conversion, and '+', ' ' and '0' none on %s)
        size_t j = i + 1;
        // Takes flags in whatever order and number they come. A '0' here is a flag, so the width
        // that follows starts with a digit from 1 to 9.
        for (; j < svFormat.size(); j++) {
            const char c = svFormat[j];
            if (c == '-') pstFormat->bLeft = true;
            else if (c == '0') pstFormat->bZero = true;
            else if (c == '+') pstFormat->bPlus = true;
            else if (c == ' ') pstFormat->bSpace = true;
            else if (c != '#') break;
        }
        if (!bDigits(svFormat, &j, &pstFormat->iWidth)) {
            return false;
        }
        if (j < svFormat.size() && svFormat[j] == '.') {
            j++;
            // bDigits adds its digits to the value already there. Starting from the default -1,
            // ".3" would come out as -7 instead of 3.
            pstFormat->iPrecision = 0;   // "." alone is precision 0
            if (!bDigits(svFormat, &j, &pstFormat->iPrecision)) {
                return false;
            }
        }
        // One test refuses several cases: a format that ends inside the conversion, a '*', a
        // length modifier such as the 'l' of "%ld", and a conversion other than the one the row's
        // type asks for.
        if (j >= svFormat.size() || svFormat[j] != cConv) {
            return false;
        }
        pstFormat->bConversion = true;
        // Quotes directly before the conversion do not begin a word themselves, so the check looks
        // past them: 'grep "%s' counts as a word start because of the space, while "--name=%s"
        // does not, because '=' is no word break. cgi_add_argument uses this to judge a leading
        // '-'.
        std::string_view svBefore = pstFormat->strPrefix;
        while (!svBefore.empty() && (svBefore.back() == '"' || svBefore.back() == '\'')) {
            svBefore.remove_suffix(1);
        }
        pstFormat->bWordStart = svBefore.empty() || WORD_BREAKS.find(svBefore.back()) != std::string_view::npos;
        // j is at the conversion letter; the loop's own i++ then moves on to the first character
        // of the suffix.
        i = j;
    }
    return true;
}

int bsp_setting_load(FILE *pstFile, std::vector<bsp_setting_row> *pvRows)
{
    // getline allocates this buffer and grows it as needed across calls, so it is freed once after
    // the loop; errors leave the loop with break to reach that free.
    char *pcLine = nullptr;
    size_t ulCap = 0;
    ssize_t lLen;
    int iResult = 0;
    while ((lLen = getline(&pcLine, &ulCap, pstFile)) >= 0) {
        std::string_view sv(pcLine, static_cast<size_t>(lLen));
        // The line end is removed before the length check, so a 499-character line is accepted
        // with LF as well as with CRLF.
        if (!sv.empty() && sv.back() == '\n') sv.remove_suffix(1);
        if (!sv.empty() && sv.back() == '\r') sv.remove_suffix(1);
        // This comes before the line is parsed, so an overlong comment line also makes the whole
        // file fail.
        if (sv.size() > BSP_SETTING_LINE_MAX) {
            iResult = -1;   // cutting it would turn its tail into a row of its own
            break;
        }
        bsp_setting_row stRow;
        if (!bsp_setting_parse_line(sv, &stRow)) {
            continue;
        }
        // The format of a row without a name is not parsed, because cgi_add_argument appends it as
        // it stands. A single '%' is therefore allowed there, and "%%" stays two characters.
        if (!stRow.astrField[BSP_NAME].empty()) {
            const bool bOk = bsp_format_parse(stRow.astrField[BSP_FORMAT], stRow.bNumber ? 'd' : 's', &stRow.stFormat) &&
                             (!stRow.bNumber || bsp_format_parse(stRow.astrField[BSP_NEGATIVE], 'd', &stRow.stNegative));
            if (!bOk) {
                iResult = -1;
                break;
            }
        }
        pvRows->push_back(std::move(stRow));
    }
    free(pcLine);
    if (iResult != 0) {
        cgi_set_error("Setting file format error");
    }
    return iResult;
}

std::string cgi_escape_value(std::string_view svValue)
{
    std::string str;
    str.reserve(svValue.size() * 2);
    for (char c : svValue) {
        if (ESCAPED_CHARS.find(c) != std::string_view::npos) {
            str.push_back('\\');
        }
        str.push_back(c);
    }
    return str;
}

std::string cgi_create_argument_string(const bsp_format &stFormat, std::string_view svValue)
{
    piece_builder st;
    st.addLiteral(stFormat.strPrefix);
    if (stFormat.bConversion) {
        // printf's %s: the precision takes at most that many bytes of the value, the width pads
        // with spaces; the padding is counted on the value as given, before its escapes.
        if (stFormat.iPrecision >= 0) {
            svValue = svValue.substr(0, static_cast<size_t>(stFormat.iPrecision));
        }
        const std::string strPad(ulPadding(stFormat, svValue.size()), ' ');
        if (!stFormat.bLeft) {
            st.addLiteral(strPad);
        }
        for (char c : svValue) {
            const char ac[2] = {'\\', c};
            // An escaped character is one unit, so the cut never leaves its backslash alone.
            st.add(ESCAPED_CHARS.find(c) != std::string_view::npos ? std::string_view(ac, 2) : std::string_view(&c, 1));
        }
        if (stFormat.bLeft) {
            st.addLiteral(strPad);
        }
    }
    st.addLiteral(stFormat.strSuffix);
    return st.str;
}

// Skips leading white space, takes one optional sign and stops at the first character that is not
// a digit: " +12abc" gives 12, while "abc" and an empty value give 0.
long long bsp_number_value(std::string_view sv)
{
    size_t i = 0;
    while (i < sv.size() && (sv[i] == ' ' || (sv[i] >= '\t' && sv[i] <= '\r'))) i++;
    bool bNeg = false;
    if (i < sv.size() && (sv[i] == '-' || sv[i] == '+')) {
        bNeg = sv[i] == '-';
        i++;
    }
    long long ll = 0;
    for (; i < sv.size() && sv[i] >= '0' && sv[i] <= '9'; i++) {
        ll = ll * 10 + (sv[i] - '0');
        // The magnitude is held at 2147483648 after each digit, so a digit string of any length
        // cannot overflow. That is one above INT_MAX so that -2147483648 can be reached; the last
        // line brings the positive case back to INT_MAX.
        if (ll > static_cast<long long>(INT_MAX) + 1) {
            ll = static_cast<long long>(INT_MAX) + 1;
        }
    }
    ll = bNeg ? -ll : ll;
    return ll > INT_MAX ? INT_MAX : ll;
}

// A return of 0 does not mean that something was appended: a row whose parameter is absent, or
// whose required value does not match, is skipped without an error.
int cgi_add_argument(const bsp_setting_row &stRow, std::string *pstrCommand)
{
    const std::string &strName = stRow.astrField[BSP_NAME];
    if (strName.empty()) {
        pstrCommand->append(stRow.astrField[BSP_FORMAT]);
        return 0;
    }
    const std::string *pstrValue = cgi_get_value(strName.c_str());
    if (pstrValue == nullptr) {
        return 0;
    }
    if (pstrValue->find('\0') != std::string::npos) {
        cgi_set_error("BSP Parameter value error");   // the shell would see the command cut there
        return -1;
    }
    const std::string &strRequired = stRow.astrField[BSP_REQUIRED];
    if (stRow.bNumber) {
        const long long llValue = bsp_number_value(*pstrValue);
        // Both sides are compared as numbers, so a required "1" also matches "01" and "+1". The
        // text branch further down compares the exact bytes.
        if (!strRequired.empty() && bsp_number_value(strRequired) != llValue) {
            return 0;
        }
        // The negative format receives the value without its sign: -5 with "--back %d" gives
        // "--back 5". If that field is empty, the normal format prints "-5".
        if (llValue < 0 && !stRow.astrField[BSP_NEGATIVE].empty()) {
            pstrCommand->append(strNumberPiece(stRow.stNegative, -llValue));
        } else {
            pstrCommand->append(strNumberPiece(stRow.stFormat, llValue));
        }
        return 0;
    }
    if (!strRequired.empty() && strRequired != *pstrValue) {
        return 0;
    }
    // Spaces padded in front of the value make it begin a shell word of its own.
    const bsp_format &stFormat = stRow.stFormat;
    // The number of value bytes left after the precision, worked out as cgi_create_argument_string
    // does it. With "%.0s" nothing of the value is shown, so a leading '-' does not matter.
    const size_t ulShown =
        stFormat.iPrecision >= 0 ? std::min(pstrValue->size(), static_cast<size_t>(stFormat.iPrecision)) : pstrValue->size();
    const bool bWordStart = stFormat.bWordStart || (!stFormat.bLeft && ulPadding(stFormat, ulShown) > 0);
    // With the format " %s" the value "-rf" is refused; with " --name=%s" it is accepted, because
    // there it continues a word that has already begun.
    if (stFormat.bConversion && bWordStart && ulShown > 0 && (*pstrValue)[0] == '-') {
        cgi_set_error("BSP Parameter value error");   // it would be read as an option of the command
        return -1;
    }
    pstrCommand->append(cgi_create_argument_string(stRow.stFormat, *pstrValue));
    return 0;
}

bool cgi_create_bsp_command(const std::string &strSettingDir, const std::string &strPathInfo, std::string *pstrCommand)
{
    // PATH_INFO is joined to the directory without a separator: one without a leading '/' or
    // with a ".." component would name a file outside it.
    if (strPathInfo.empty() || strPathInfo[0] != '/' || bHasDotDotComponent(strPathInfo)) {
        cgi_set_error("Setting file not open error");
        return false;
    }
    // Plain joining works because the path was just checked to begin with '/': "/etc/set" and
    // "/ok.set" give "/etc/set/ok.set".
    const std::string strPath = strSettingDir + strPathInfo;
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The type is read from the open descriptor and not from the path, so the file checked is the
    // file read. Directories and devices end in the same error as a missing file.
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (iFd >= 0) close(iFd);
        cgi_set_error("Setting file not open error");
        return false;
    }
    // From here on the stream owns iFd and fclose closes it. Only when fdopen fails does the
    // descriptor still have to be closed by hand.
    FILE *pstFile = fdopen(iFd, "r");
    if (pstFile == nullptr) {
        close(iFd);
        cgi_set_error("Setting file not open error");
        return false;
    }
    std::vector<bsp_setting_row> vRows;
    const int iLoad = bsp_setting_load(pstFile, &vRows);
    fclose(pstFile);
    if (iLoad != 0) {
        return false;
    }
    pstrCommand->clear();
    // Pieces are joined in file order with nothing between them, so a format must bring its own
    // space: "true" followed by " %s" gives "true value". When a row fails, the command keeps the
    // pieces added so far and must not be run.
    for (const bsp_setting_row &stRow : vRows) {
        if (cgi_add_argument(stRow, pstrCommand) != 0) {
            return false;
        }
    }
    // Happens when the file has no usable rows, or when every row was skipped for the parameters
    // of this request.
    if (pstrCommand->empty()) {
        cgi_set_error("BSP Command not create");
        return false;
    }
    return true;
}

// Writes a complete reply with its own headers, so it may only be called before other output of
// the reply. pcMessage goes into the XML unescaped and must not contain '<' or '&'.
void bsp_write_error_reply(FILE *pstOut, const char *pcXsl, const char *pcMessage)
{
    vXmlHeader(pstOut, pcXsl);
    fputs("<process>\n", pstOut);
    fputs("  <command></command>\n", pstOut);
    fprintf(pstOut, "  <result>%s</result>\n", pcMessage);
    fprintf(pstOut, "  <status>%d</status>\n", 1);
    fputs("</process>\n", pstOut);
    fflush(pstOut);
}

void bsp_cdata_init(bsp_cdata_writer *p, FILE *pstOut)
{
    *p = bsp_cdata_writer{};
    p->pstOut = pstOut;
}

void bsp_cdata_write(bsp_cdata_writer *p, const char *pc, size_t ul)
{
    for (size_t i = 0; i < ul; i++) {
        vCdataByte(p, static_cast<unsigned char>(pc[i]));
    }
}

// Input that ends inside a character gives a '?' for the unfinished part. Afterwards no bytes or
// brackets are pending, so the same writer can go on to another section. The caller writes the
// closing "]]>" itself.
void bsp_cdata_finish(bsp_cdata_writer *p)
{
    if (p->iUtf8Need > 0) {
        vCdataBad(p);
    }
    for (; p->iBrackets > 0; p->iBrackets--) {
        fputc(']', p->pstOut);
    }
}

void cgi_execute_bsp_command(const std::string &strCommand, int iResultMax, const char *pcXsl, FILE *pstOut)
{
    // Done before popen, so that the shell and the commands it starts inherit the new process
    // group.
    setpgid(0, 0);
    // Empties the stream's buffer before popen creates a child, so the child has no unwritten
    // reply bytes to inherit.
    fflush(pstOut);
    FILE *pstPipe = popen(strCommand.c_str(), "r");
    if (pstPipe == nullptr) {
        bsp_write_error_reply(pstOut, pcXsl, "Process execute error");
        return;
    }
    // The header waits until popen has succeeded, because the error reply above writes a header of
    // its own.
    vXmlHeader(pstOut, pcXsl);
    fputs("<process>\n", pstOut);
    bsp_cdata_writer stCdata;
    bsp_cdata_init(&stCdata, pstOut);
    fputs("<command><![CDATA[", pstOut);
    bsp_cdata_write(&stCdata, strCommand.data(), strCommand.size());
    bsp_cdata_finish(&stCdata);
    fputs("]]></command>\n", pstOut);
    fputs("<result><![CDATA[", pstOut);
    char ac[BSP_PIECE_MAX];
    size_t ulLeft = static_cast<size_t>(iResultMax);
    bool bDropped = false;
    size_t ul;
    // Output past the limit is still read, so the command never blocks on a full pipe.
    while ((ul = fread(ac, 1, sizeof(ac), pstPipe)) > 0) {
        // With a limit of 100 and 250 bytes of output, 100 are written, 150 are dropped and the
        // info element follows; exactly 100 bytes give no info. The limit counts the command's raw
        // bytes, so it can fall inside a UTF-8 character, which then ends as '?'.
        const size_t ulTake = ul < ulLeft ? ul : ulLeft;
        bsp_cdata_write(&stCdata, ac, ulTake);
        ulLeft -= ulTake;
        if (ulTake < ul) {
            bDropped = true;
        }
    }
    bsp_cdata_finish(&stCdata);
    fputs("]]></result>\n", pstOut);
    if (bDropped) {
        fprintf(pstOut, "<info>result size over %d</info>\n", iResultMax);
    }
    // The exit status is known only once pclose has waited for the shell, which is why this
    // element comes after the result.
    fprintf(pstOut, "<status>%d</status>\n", iExitStatus(pclose(pstPipe)));
    fputs("</process>\n", pstOut);
    fflush(pstOut);
}

int tq7exec_run(int iIn, FILE *pstOut)
{
    cgi_free();
    try {
        const cgi_env stEnv = cgi_get_cgi_env();
        // Points into stEnv, so it is valid only inside the try block. The handler below runs
        // after stEnv is gone and therefore passes nullptr.
        const char *pcXsl = stEnv.strXslUrl ? stEnv.strXslUrl->c_str() : nullptr;
        // The environment is checked completely before anything is read from iIn, so a wrong setup
        // is reported without taking in the upload.
        if (!stEnv.strPathInfo || stEnv.strPathInfo->empty()) {
            return iErrorReply(pstOut, pcXsl, "SETTING NOT FOUND");
        }
        if (!stEnv.strUploadDir) {
            return iErrorReply(pstOut, pcXsl, "[BSP_UPLOAD_DIR] Environment value not found");
        }
        if (!stEnv.strSettingDir) {
            return iErrorReply(pstOut, pcXsl, "[BSP_SETTING_DIR] Environment value not found");
        }
        if (!stEnv.strResultMax) {
            return iErrorReply(pstOut, pcXsl, "[BSP_RESULT_MAX] Environment value not found");
        }
        const int iResultMax = iParseResultMax(*stEnv.strResultMax);
        if (iResultMax <= 0) {
            return iErrorReply(pstOut, pcXsl, "[BSP_RESULT_MAX] Environment value invalid");
        }
        // Has to come before cgi_decode, which stores uploaded files while it reads the body.
        cgi_set_upload_dir(*stEnv.strUploadDir);
        if (cgi_is_debug_path(*stEnv.strPathInfo)) {
            cgi_debug(stEnv, iIn, pstOut);
            fflush(pstOut);
            return 0;
        }
        // The parameters must be decoded before the command is built, since cgi_add_argument looks
        // them up through cgi_get_value.
        if (cgi_decode(stEnv, iIn) != 0) {
            return iErrorReply(pstOut, pcXsl, cgi_get_error_message());
        }
        std::string strCommand;
        if (!cgi_create_bsp_command(*stEnv.strSettingDir, *stEnv.strPathInfo, &strCommand)) {
            return iErrorReply(pstOut, pcXsl, cgi_get_error_message());
        }
        cgi_execute_bsp_command(strCommand, iResultMax, pcXsl, pstOut);
    } catch (const std::bad_alloc &) {
        return iErrorReply(pstOut, nullptr, "BSP malloc error");
    }
    return 0;
}
