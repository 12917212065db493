// cgilib: CGI environment, request parameters, uploads and debug dumps (see cgilib.h).
#include "cgilib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Turns a CGI request into a linked list of name and value nodes, which callers search by name or
// print through the debug paths. cgi_decode picks the source: the query string for GET, or the
// body for POST, which goes through the multipart or the URL-encoded parser. Both parsers are fed
// in chunks and keep their state between calls, so a token may be split anywhere; the order is
// init, feed as often as needed, then finish. File parts are written to the upload directory while
// they arrive, and their node holds the path. The list and the error text are process-wide and
// stay until cgi_free clears them.
cgi_info_list g_CGI_INFO_LIST;
// An empty string means no error, which is also the state at program start.
char g_CGI_ERROR_MESSAGE[CGI_ERROR_MESSAGE_SIZE];

namespace {

// Read when cgi_load_param_post_multipart sets up its parser, so a change has to come before
// cgi_decode.
std::string g_strUploadDir = "/tmp";
constexpr size_t READ_CHUNK = 65536;

// Keeps an unset variable apart from one set to an empty string; cgi_debug prints the first as
// NULL.
std::optional<std::string> optEnv(const char *pcName)
{
    const char *pc = getenv(pcName);
    if (pc == nullptr) {
        return std::nullopt;
    }
    return std::string(pc);
}

// Appends in constant time through pstTail. The list owns the nodes by the chain from pstHead;
// pstTail and the returned pointer are plain references that end with the node.
cgi_info_node *pstAppend(cgi_info_list *pstList, int iMethod, int iDataType)
{
    auto pst = std::make_unique<cgi_info_node>();
    pst->iMethod = iMethod;
    pst->iDataType = iDataType;
    cgi_info_node *pstRaw = pst.get();
    if (pstList->pstTail == nullptr) {
        pstList->pstHead = std::move(pst);
    } else {
        pstList->pstTail->pstNext = std::move(pst);
    }
    pstList->pstTail = pstRaw;
    return pstRaw;
}

int iHexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the whole buffer; false on a write error.
bool bWriteAll(int iFd, const char *pc, size_t ul)
{
    // write may take only part of the buffer, so the loop moves on by what was accepted. A result
    // of 0 counts as failure, which keeps the loop from spinning.
    while (ul > 0) {
        ssize_t l = write(iFd, pc, ul);
        if (l < 0 && errno == EINTR) continue;
        if (l <= 0) return false;
        pc += l;
        ul -= static_cast<size_t>(l);
    }
    return true;
}

// Reads once from iIn; the byte count, 0 at the end, -1 on an error.
ssize_t lReadSome(int iIn, char *pc, size_t ul)
{
    for (;;) {
        ssize_t l = read(iIn, pc, ul);
        if (l < 0 && errno == EINTR) continue;
        return l;
    }
}

// ---- URL-encoded ----

// One character after unescaping; bEscaped marks it as coming from a %XY.
void vUrlPut(cgi_urlenc_parser *p, char c, bool bEscaped)
{
    // Only unescaped separators have a meaning: "a=1&b=%26" gives a with "1" and b with "&". The
    // new node is made at the '&' itself, so "a=1&" ends with a node whose name is empty.
    if (!bEscaped && c == '&') {
        p->pstCur = pstAppend(p->pstList, p->iMethod, CGI_DATA_TEXT);
        p->bInValue = false;
        return;
    }
    // The first node is made on the first character, so empty input adds nothing to the list.
    if (p->pstCur == nullptr) {
        p->pstCur = pstAppend(p->pstList, p->iMethod, CGI_DATA_TEXT);
        p->bInValue = false;
    }
    if (!bEscaped && c == '=') {
        p->bInValue = true;
        return;
    }
    // Only a raw '+' means a space; one written as %2B stays a plus sign.
    if (!bEscaped && c == '+') {
        c = ' ';
    }
    (p->bInValue ? p->pstCur->strValue : p->pstCur->strName).push_back(c);
}

// A '%' that was not followed by two hexadecimal digits: it and the digits seen stay literal.
void vUrlFlushPct(cgi_urlenc_parser *p)
{
    // iPct is 1 after the '%' and 2 after one digit, so iPct - 1 digits are waiting in acPct. It
    // is reset before they are passed on as escaped, which keeps them literal: "%4z" comes out as
    // "%4" and the caller then handles the 'z'.
    const int iSeen = p->iPct - 1;
    p->iPct = 0;
    vUrlPut(p, '%', true);
    for (int i = 0; i < iSeen; i++) {
        vUrlPut(p, p->acPct[i], true);
    }
}

// ---- multipart ----

bool bIsAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The quoted text after the first word "name" of a part header line, when '="' follows it.
std::string strHeaderName(std::string_view sv)
{
    for (size_t ul = sv.find("name"); ul != std::string_view::npos; ul = sv.find("name", ul + 1)) {
        // In a line with filename="x" before name="f", the first hit follows the 'e' of filename
        // and is passed over, so the result is "f".
        if (ul > 0 && (bIsAlnum(sv[ul - 1]) || sv[ul - 1] == '_' || sv[ul - 1] == '-')) {
            continue;   // part of another word, such as filename
        }
        std::string_view svRest = sv.substr(ul + 4);
        if (svRest.substr(0, 2) != "=\"") {
            return {};
        }
        svRest.remove_prefix(2);
        return std::string(svRest.substr(0, svRest.find('"')));
    }
    return {};
}

// The file name of filename="..." cut after its last '/' or '\'.
std::string strHeaderFileName(std::string_view sv)
{
    size_t ul = sv.find("filename=\"");
    if (ul == std::string_view::npos) {
        return {};
    }
    std::string_view svName = sv.substr(ul + 10);
    // Without a closing quote find returns npos, and substr then keeps the rest of the line.
    svName = svName.substr(0, svName.find('"'));
    size_t ulSlash = svName.find_last_of("/\\");
    if (ulSlash != std::string_view::npos) {
        svName.remove_prefix(ulSlash + 1);
    }
    return std::string(svName);
}

// The common way out on failure: it closes an open upload file, makes later feed and finish calls
// return -1 and stores the message. Nodes already in the list stay there.
int iMultipartFail(cgi_multipart_parser *p, const char *pcMessage)
{
    cgi_multipart_close(p);
    p->iState = CGI_MP_ERROR;
    cgi_set_error(pcMessage);
    return -1;
}

int iStartPart(cgi_multipart_parser *p, std::string_view svHeader)
{
    // The word filename anywhere in the line makes this a file part, and only file parts go
    // through CGI_MP_CTYPE before the blank line.
    const bool bFile = svHeader.find("filename") != std::string_view::npos;
    p->pstPart = pstAppend(p->pstList, CGI_METHOD_POST, bFile ? CGI_DATA_FILE : CGI_DATA_TEXT);
    p->pstPart->strName = strHeaderName(svHeader);
    p->iPendingEol = 0;
    if (!bFile) {
        p->iState = CGI_MP_BLANK;
        return 0;
    }
    // The stored name is the client's last path segment; one that names the directory itself
    // or its parent is refused, and a link planted under the name is never followed.
    std::string strName = strHeaderFileName(svHeader);
    if (strName.empty() || strName == "." || strName == "..") {
        return iMultipartFail(p, "CGI File Upload Error");
    }
    std::string strPath = p->strUploadDir;
    if (strPath.empty() || strPath.back() != '/') {
        strPath.push_back('/');
    }
    strPath += strName;
    // An existing file of the same name is emptied and overwritten. With the directory "/tmp" and
    // a client name of "C:\docs\a.txt" the path is "/tmp/a.txt".
    p->iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (p->iFd < 0) {
        return iMultipartFail(p, "CGI File Upload Error");
    }
    // The path is stored only after the open succeeded, so a refused upload leaves its node with
    // an empty value.
    p->pstPart->strValue = strPath;
    p->iState = CGI_MP_CTYPE;
    return 0;
}

// One data line (or piece of one) of the current part.
int iPartData(cgi_multipart_parser *p, std::string_view svContent, int iEol, bool bCr)
{
    // Text values collect the line contents without their line ends.
    if (p->pstPart->iDataType == CGI_DATA_TEXT) {
        p->pstPart->strValue.append(svContent);
        return 0;
    }
    // The line end before the end line belongs to the delimiter, so each line end is written
    // only once the next line proves to be data.
    if (p->iPendingEol > 0 && !bWriteAll(p->iFd, p->bPendingCr ? "\r\n" : "\n", static_cast<size_t>(p->iPendingEol))) {
        return iMultipartFail(p, "CGI File Upload Error");
    }
    if (!bWriteAll(p->iFd, svContent.data(), svContent.size())) {
        return iMultipartFail(p, "CGI File Upload Error");
    }
    // iPendingEol is the length of the held line end, 2 for CR LF and 1 for LF. For the lines "x"
    // and "y" before a delimiter, the file gets "x", CR LF and "y"; the line end after "y" is
    // never written.
    p->iPendingEol = iEol;
    p->bPendingCr = bCr;
    return 0;
}

// Drops the held line end, which belongs to the delimiter, and closes the file. It may also be
// called with no part open and then returns 0.
int iEndPart(cgi_multipart_parser *p)
{
    p->iPendingEol = 0;
    p->pstPart = nullptr;
    if (p->iFd >= 0) {
        const int iFd = p->iFd;
        // Cleared before close, so the failure path cannot close the same descriptor again.
        p->iFd = -1;
        if (close(iFd) != 0) {
            return iMultipartFail(p, "CGI File Upload Error");
        }
    }
    return 0;
}

// One piece of a line: at most CGI_LINE_MAX bytes, with its line end when it has one.
int iMultipartPiece(cgi_multipart_parser *p, const char *pc, size_t ul, bool bLineStart)
{
    int iEol = 0;
    bool bCr = false;
    if (ul > 0 && pc[ul - 1] == '\n') {
        iEol = 1;
        if (ul > 1 && pc[ul - 2] == '\r') {
            iEol = 2;
            bCr = true;
        }
    }
    // The view excludes the line end, so delimiters are compared without CR or LF; a CR with no LF
    // after it stays part of the content.
    std::string_view sv(pc, ul - static_cast<size_t>(iEol));
    // States run from CGI_MP_DELIM to CGI_MP_HEADER, through CGI_MP_CTYPE for files, then
    // CGI_MP_BLANK and CGI_MP_DATA. A delimiter leads from data back to the header, and one
    // followed by "--" ends in CGI_MP_DONE.
    switch (p->iState) {
    case CGI_MP_DELIM:
        // grammar: delimiter CRLF; a first line without its end within the limit is no body
        if (iEol == 0 && ul >= CGI_LINE_MAX) {
            return iMultipartFail(p, "REQUEST DATA NOT FOUND");
        }
        if (sv.empty()) {
            return iMultipartFail(p, "REQUEST DATA NOT FOUND");
        }
        // The first line of the body, with its leading dashes, serves as the delimiter; the
        // boundary in CONTENT_TYPE is not consulted.
        p->strDelim.assign(sv);
        p->iState = CGI_MP_HEADER;
        return 0;
    case CGI_MP_HEADER:
        if (!bLineStart) {
            return 0;   // rest of an over-long header line
        }
        if (sv == p->strDelim) {
            return 0;
        }
        if (sv.size() == p->strDelim.size() + 2 && sv.substr(0, p->strDelim.size()) == p->strDelim &&
            sv.substr(p->strDelim.size()) == "--") {
            p->iState = CGI_MP_DONE;
            return 0;
        }
        return iStartPart(p, sv);
    case CGI_MP_CTYPE:
        // Pieces that continue an over-long line are skipped here and in CGI_MP_BLANK, so one long
        // header line still counts as one line.
        if (bLineStart) {
            p->pstPart->strContentType.assign(sv);
            p->iState = CGI_MP_BLANK;
        }
        return 0;
    case CGI_MP_BLANK:
        if (bLineStart) {
            p->iState = CGI_MP_DATA;
        }
        return 0;
    case CGI_MP_DATA:
        if (bLineStart && sv.size() >= p->strDelim.size() && sv.substr(0, p->strDelim.size()) == p->strDelim) {
            std::string_view svTail = sv.substr(p->strDelim.size());
            // Anything else after the delimiter text makes the line data: with "--B" as delimiter,
            // "--Bx" belongs to the part.
            if (svTail.empty() || svTail == "--") {
                if (iEndPart(p) != 0) {
                    return -1;
                }
                p->iState = svTail.empty() ? CGI_MP_HEADER : CGI_MP_DONE;
                return 0;
            }
        }
        return iPartData(p, sv, iEol, bCr);
    default:
        return 0;
    }
}

// Hands the buffered piece on and starts the next one.
int iMultipartFlush(cgi_multipart_parser *p)
{
    const bool bLineStart = p->bLineStart;
    const size_t ul = p->ulLine;
    // The next piece starts a line only if this one ended in LF. The old flag is saved first,
    // because it describes the piece being handed on now.
    p->bLineStart = ul > 0 && p->acLine[ul - 1] == '\n';
    p->ulLine = 0;
    return iMultipartPiece(p, p->acLine, ul, bLineStart);
}

const char *pcTypeName(int iDataType)
{
    return iDataType == CGI_DATA_TEXT ? "TEXT" : iDataType == CGI_DATA_FILE ? "FILE" : "UNKNOWN";
}

const char *pcMethodName(int iMethod)
{
    return iMethod == CGI_METHOD_GET ? "GET" : iMethod == CGI_METHOD_POST ? "POST" : "UNKNOWN";
}

// Escapes both kinds of quotes as well, so the text also fits inside an attribute value.
void vHtmlEscape(FILE *pstOut, const std::string &str)
{
    for (char c : str) {
        switch (c) {
        case '&': fputs("&amp;", pstOut); break;
        case '<': fputs("&lt;", pstOut); break;
        case '>': fputs("&gt;", pstOut); break;
        case '"': fputs("&quot;", pstOut); break;
        case '\'': fputs("&#39;", pstOut); break;
        default: fputc(c, pstOut); break;
        }
    }
}

// Copies iIn to its end into the descriptor (or, with iFd < 0, into the stream).
void vCopyBody(int iIn, int iFd, FILE *pstOut)
{
    char ac[READ_CHUNK];
    for (;;) {
        ssize_t l = lReadSome(iIn, ac, sizeof(ac));
        if (l <= 0) return;
        if (iFd >= 0) {
            if (!bWriteAll(iFd, ac, static_cast<size_t>(l))) return;
        } else {
            fwrite(ac, 1, static_cast<size_t>(l), pstOut);
        }
    }
}

// The pointer refers into opt, so it is valid only while that optional is alive and unchanged.
const char *pcOrNull(const std::optional<std::string> &opt)
{
    return opt ? opt->c_str() : "NULL";
}

}  // namespace

// ---- public ----

cgi_env cgi_get_cgi_env()
{
    cgi_env st;
    st.strPathInfo = optEnv("PATH_INFO");
    st.strQueryString = optEnv("QUERY_STRING");
    st.strRequestMethod = optEnv("REQUEST_METHOD");
    st.strContentType = optEnv("CONTENT_TYPE");
    st.strContentLength = optEnv("CONTENT_LENGTH");
    st.strSettingDir = optEnv("BSP_SETTING_DIR");
    st.strUploadDir = optEnv("BSP_UPLOAD_DIR");
    st.strResultMax = optEnv("BSP_RESULT_MAX");
    st.strXslUrl = optEnv("BSP_XSL_URL");
    return st;
}

void cgi_set_upload_dir(const std::string &strDir)
{
    g_strUploadDir = strDir;
}

void cgi_urlenc_init(cgi_urlenc_parser *p, cgi_info_list *pstList, int iMethod)
{
    *p = cgi_urlenc_parser{};
    p->pstList = pstList;
    p->iMethod = iMethod;
}

void cgi_urlenc_feed(cgi_urlenc_parser *p, const char *pcData, size_t ulLen)
{
    for (size_t i = 0; i < ulLen; i++) {
        const char c = pcData[i];
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative
        // and be dropped as control characters. The test sees raw input only, so a control
        // character written as %0A still gets through.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            continue;   // raw control characters are not part of a parameter
        }
        if (p->iPct == 0) {
            if (c == '%') {
                p->iPct = 1;
            } else {
                vUrlPut(p, c, false);
            }
            continue;
        }
        // The pending '%' turns out to be literal. The current character is then handled afresh,
        // so in "%%41" the first '%' is kept and "%41" becomes 'A'.
        if (iHexValue(c) < 0) {
            vUrlFlushPct(p);
            if (c == '%') {
                p->iPct = 1;
            } else {
                vUrlPut(p, c, false);
            }
            continue;
        }
        p->acPct[p->iPct - 1] = c;
        if (p->iPct == 1) {
            p->iPct = 2;
            continue;
        }
        p->iPct = 0;
        // Two digits make one byte: for "%41" this is 4 * 16 + 1 = 65, the letter 'A'.
        vUrlPut(p, static_cast<char>(iHexValue(p->acPct[0]) * 16 + iHexValue(p->acPct[1])), true);
    }
}

// Needed after the last chunk: input that ends in "%" or "%4" would otherwise lose those
// characters.
void cgi_urlenc_finish(cgi_urlenc_parser *p)
{
    if (p->iPct > 0) {
        vUrlFlushPct(p);
    }
}

void cgi_load_param(const char *pcText, size_t ulLen, int iMethod, cgi_info_list *pstList)
{
    cgi_urlenc_parser st;
    cgi_urlenc_init(&st, pstList, iMethod);
    cgi_urlenc_feed(&st, pcText, ulLen);
    cgi_urlenc_finish(&st);
}

void cgi_multipart_init(cgi_multipart_parser *p, cgi_info_list *pstList, const std::string &strUploadDir)
{
    // Closes a file left open by an earlier use before the state is overwritten. This reads iFd,
    // so p must already be a constructed parser.
    cgi_multipart_close(p);
    *p = cgi_multipart_parser{};
    p->pstList = pstList;
    p->strUploadDir = strUploadDir;
}

int cgi_multipart_feed(cgi_multipart_parser *p, const char *pcData, size_t ulLen)
{
    if (ulLen > 0) {
        // Lets finish tell an empty body, which is an error, from one that had any bytes.
        p->bAny = true;
    }
    for (size_t i = 0; i < ulLen; i++) {
        if (p->iState == CGI_MP_ERROR) {
            return -1;
        }
        if (p->iState == CGI_MP_DONE) {
            return 0;   // the epilogue after the closing delimiter is not read
        }
        const char c = pcData[i];
        p->acLine[p->ulLine++] = c;
        if (c == '\n') {
            // A line end is tested before the length, so an LF in the last free byte still
            // completes its line.
            if (iMultipartFlush(p) != 0) return -1;
        } else if (p->ulLine == CGI_LINE_MAX) {
            // A CR at the end of a full piece may begin the line's CR LF: keep it for the next piece.
            if (c == '\r' && p->iState != CGI_MP_DELIM) {
                // In CGI_MP_DELIM the piece is passed on whole: one byte less would bring it under
                // the length that refuses an over-long first line.
                p->ulLine--;
                if (iMultipartFlush(p) != 0) return -1;
                p->acLine[p->ulLine++] = '\r';
            } else if (iMultipartFlush(p) != 0) {
                return -1;
            }
        }
    }
    return p->iState == CGI_MP_ERROR ? -1 : 0;
}

int cgi_multipart_finish(cgi_multipart_parser *p)
{
    if (p->iState == CGI_MP_ERROR) {
        return -1;
    }
    if (!p->bAny) {
        return iMultipartFail(p, "REQUEST DATA NOT FOUND");
    }
    // The last line may have no line end, as a closing delimiter often does, so what is still
    // buffered goes through the same states.
    if (p->ulLine > 0 && p->iState != CGI_MP_DONE && iMultipartFlush(p) != 0) {
        return -1;
    }
    // A part still open here ended without a delimiter after it, so its held line end is data and
    // is written before the file is closed.
    if (p->pstPart != nullptr && p->iPendingEol > 0 && p->iFd >= 0 &&
        !bWriteAll(p->iFd, p->bPendingCr ? "\r\n" : "\n", static_cast<size_t>(p->iPendingEol))) {
        return iMultipartFail(p, "CGI File Upload Error");
    }
    return iEndPart(p);
}

void cgi_multipart_close(cgi_multipart_parser *p)
{
    if (p->iFd >= 0) {
        close(p->iFd);
        p->iFd = -1;
    }
}

int cgi_load_param_post_multipart(int iIn, cgi_info_list *pstList)
{
    cgi_multipart_parser st;
    cgi_multipart_init(&st, pstList, g_strUploadDir);
    char ac[READ_CHUNK];
    for (;;) {
        ssize_t l = lReadSome(iIn, ac, sizeof(ac));
        if (l < 0) {
            return iMultipartFail(&st, "REQUEST DATA NOT FOUND");
        }
        if (l == 0) {
            // Bytes after the closing delimiter are still read, and ignored by the feed, until the
            // input ends.
            return cgi_multipart_finish(&st);
        }
        if (cgi_multipart_feed(&st, ac, static_cast<size_t>(l)) != 0) {
            // The failed feed has already closed the file and stored its message.
            return -1;
        }
    }
}

int cgi_decode(const cgi_env &stEnv, int iIn)
{
    // A missing REQUEST_METHOD is treated as GET, and a missing query string as empty, which adds
    // no nodes.
    const std::string strMethod = stEnv.strRequestMethod.value_or("GET");
    if (strMethod == "GET") {
        const std::string strQuery = stEnv.strQueryString.value_or("");
        cgi_load_param(strQuery.data(), strQuery.size(), CGI_METHOD_GET, &g_CGI_INFO_LIST);
        return 0;
    }
    if (strMethod != "POST") {
        cgi_set_error("UNKNOWN METHOD");
        return -1;
    }
    if (stEnv.strContentType && stEnv.strContentType->starts_with("multipart/form-data")) {
        return cgi_load_param_post_multipart(iIn, &g_CGI_INFO_LIST);
    }
    // The length is only checked for being absent or "0"; the body is read until iIn ends, not up
    // to that count.
    if (!stEnv.strContentLength || *stEnv.strContentLength == "0") {
        return 0;
    }
    cgi_urlenc_parser st;
    cgi_urlenc_init(&st, &g_CGI_INFO_LIST, CGI_METHOD_POST);
    char ac[READ_CHUNK];
    for (;;) {
        ssize_t l = lReadSome(iIn, ac, sizeof(ac));
        if (l < 0) {
            cgi_set_error("REQUEST DATA NOT FOUND");
            return -1;
        }
        if (l == 0) break;
        cgi_urlenc_feed(&st, ac, static_cast<size_t>(l));
    }
    cgi_urlenc_finish(&st);
    return 0;
}

// Returns the first match when a name occurs more than once, and nullptr when it is absent. The
// string belongs to the list and must not be used after cgi_free.
const std::string *cgi_get_value(const char *pcName)
{
    for (const cgi_info_node *pst = g_CGI_INFO_LIST.pstHead.get(); pst != nullptr; pst = pst->pstNext.get()) {
        if (pst->strName == pcName) {
            return &pst->strValue;
        }
    }
    return nullptr;
}

bool cgi_has_error()
{
    return g_CGI_ERROR_MESSAGE[0] != '\0';
}

const char *cgi_get_error_message()
{
    return g_CGI_ERROR_MESSAGE;
}

void cgi_set_error(const char *pcMessage)
{
    // Replaces an earlier message and cuts one that is too long for the buffer, always leaving it
    // terminated.
    snprintf(g_CGI_ERROR_MESSAGE, sizeof(g_CGI_ERROR_MESSAGE), "%s", pcMessage);
}

bool cgi_is_debug_path(const std::string &strPathInfo)
{
    return strPathInfo == "/DEBUG" || strPathInfo == "/DUMP" || strPathInfo == "/DUMP-TEXT" ||
           strPathInfo == "/SAVE_POST_REQUEST";
}

void cgi_debug(const cgi_env &stEnv, int iIn, FILE *pstOut)
{
    const std::string strPath = stEnv.strPathInfo.value_or("");
    if (strPath == "/DEBUG") {
        fputs("Content-type: text/plain\n\n", pstOut);
        fprintf(pstOut, "PATH_INFO='%s'\n", pcOrNull(stEnv.strPathInfo));
        fprintf(pstOut, "QUERY_STRING='%s'\n", pcOrNull(stEnv.strQueryString));
        fprintf(pstOut, "CONTENT_TYPE='%s'\n", pcOrNull(stEnv.strContentType));
        fprintf(pstOut, "REQUEST_METHOD='%s'\n", pcOrNull(stEnv.strRequestMethod));
        fprintf(pstOut, "CONTENT_LENGTH='%s'\n", pcOrNull(stEnv.strContentLength));
        fflush(pstOut);
        vCopyBody(iIn, -1, pstOut);
        return;
    }
    if (strPath == "/SAVE_POST_REQUEST") {
        fputs("Content-type: text/plain\n\n", pstOut);
        // A fixed name in a shared directory: never follow a link planted there, keep it private.
        int iFd = open("/tmp/post_request.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd >= 0) {
            vCopyBody(iIn, iFd, pstOut);
            close(iFd);
        }
        return;
    }
    // The result is not checked, so after a failed decode the tables show the nodes collected up
    // to then.
    cgi_decode(stEnv, iIn);
    if (strPath == "/DUMP") {
        fputs("Content-type: text/html\n\n", pstOut);
        fputs("<html>\n<head><title>Result</title></head>\n<body>\n<table border=\"1\">\n", pstOut);
        fputs("<tr><th>Name</th><th>Value</th><th>TYPE</th><th>METHOD</th></tr>\n", pstOut);
        for (const cgi_info_node *pst = g_CGI_INFO_LIST.pstHead.get(); pst != nullptr; pst = pst->pstNext.get()) {
            fputs("<tr><td>", pstOut);
            // Names and values come from the request, so they are escaped before going into the
            // HTML page.
            vHtmlEscape(pstOut, pst->strName);
            fputs("</td><td>", pstOut);
            vHtmlEscape(pstOut, pst->strValue);
            fprintf(pstOut, "</td><td>%s</td><td>%s</td></tr>\n", pcTypeName(pst->iDataType), pcMethodName(pst->iMethod));
        }
        fputs("</table>\n</body>\n</html>\n", pstOut);
        return;
    }
    // Reached for every path not handled above, not only "/DUMP-TEXT".
    fputs("Content-type: text/plain\n\n", pstOut);
    if (!g_CGI_INFO_LIST.pstHead) {
        fputs("CGI INFO = NULL\n", pstOut);
        return;
    }
    // The numbers are minimum widths, so longer entries are printed in full and push the columns
    // to the right.
    fprintf(pstOut, "%15s %15s %10s %10s %-15s\n", "Name", "Data-Type", "Contetns-Type", "Method", "Value");
    for (const cgi_info_node *pst = g_CGI_INFO_LIST.pstHead.get(); pst != nullptr; pst = pst->pstNext.get()) {
        fprintf(pstOut, "%15s %15s %10s %10s %-15s\n", pst->strName.c_str(), pcTypeName(pst->iDataType),
                pst->strContentType.c_str(), pcMethodName(pst->iMethod), pst->strValue.c_str());
    }
}

void cgi_free()
{
    // Unlink iteratively: a long list must not recurse through the destructors.
    std::unique_ptr<cgi_info_node> pst = std::move(g_CGI_INFO_LIST.pstHead);
    while (pst) {
        // The move empties pstNext before the old node is destroyed, so each destructor finds no
        // successor.
        pst = std::move(pst->pstNext);
    }
    // pstTail would otherwise point to a freed node, and the next pstAppend would write through
    // it.
    g_CGI_INFO_LIST.pstTail = nullptr;
    g_CGI_ERROR_MESSAGE[0] = '\0';
}
