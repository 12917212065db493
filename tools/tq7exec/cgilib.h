// cgilib: request intake of the CGI command runner. Reads the CGI environment, parses the
// request parameters (query string, URL-encoded body, multipart body with file uploads) into
// the parameter list, stores uploads in the upload directory and writes the debug dumps.
// Both body parsers are fed in chunks as the body arrives, so a large upload streams to its
// file through a fixed-size line buffer.
// One request per process, one thread. The parameter list and the error text are process
// globals; cgi_free empties both (the tests parse many requests in one process).
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

enum { CGI_METHOD_GET = 1, CGI_METHOD_POST = 2 };
enum { CGI_DATA_TEXT = 1, CGI_DATA_FILE = 2 };

// Longest piece of a multipart line; a longer line is read in pieces of this size.
constexpr size_t CGI_LINE_MAX = 498;
constexpr size_t CGI_ERROR_MESSAGE_SIZE = 256;

// One request parameter, in request order.
struct cgi_info_node {
    std::string strName;
    std::string strValue;          // an upload's value is the stored file's path
    std::string strContentType;    // uploads: the part's whole Content-Type line
    int iMethod = 0;               // CGI_METHOD_*
    int iDataType = 0;             // CGI_DATA_*
    std::unique_ptr<cgi_info_node> pstNext;
};

// The parameter list with its tail, so that appending keeps request order cheaply.
struct cgi_info_list {
    std::unique_ptr<cgi_info_node> pstHead;
    cgi_info_node *pstTail = nullptr;
};

// The CGI environment as read once at start; absent variables are empty optionals.
struct cgi_env {
    std::optional<std::string> strPathInfo;
    std::optional<std::string> strQueryString;
    std::optional<std::string> strRequestMethod;
    std::optional<std::string> strContentType;
    std::optional<std::string> strContentLength;
    std::optional<std::string> strSettingDir;    // BSP_SETTING_DIR
    std::optional<std::string> strUploadDir;     // BSP_UPLOAD_DIR
    std::optional<std::string> strResultMax;     // BSP_RESULT_MAX
    std::optional<std::string> strXslUrl;        // BSP_XSL_URL
};

extern cgi_info_list g_CGI_INFO_LIST;
extern char g_CGI_ERROR_MESSAGE[CGI_ERROR_MESSAGE_SIZE];

// Reads the variables above from the process environment.
cgi_env cgi_get_cgi_env();

// Sets the directory uploads are stored in ("/tmp" until set).
void cgi_set_upload_dir(const std::string &strDir);

// Parses the request once into g_CGI_INFO_LIST: GET from the query string, POST from iIn
// (read to its end). Returns 0, or -1 with the error text set ("UNKNOWN METHOD",
// "REQUEST DATA NOT FOUND", "CGI File Upload Error").
int cgi_decode(const cgi_env &stEnv, int iIn);

// Parses URL-encoded text (the whole of it) into the list with the given method.
void cgi_load_param(const char *pcText, size_t ulLen, int iMethod, cgi_info_list *pstList);

// Parses a multipart body read from iIn to its end, storing uploads. 0, or -1 with the error set.
int cgi_load_param_post_multipart(int iIn, cgi_info_list *pstList);

// The value of the first parameter of that name, or null.
const std::string *cgi_get_value(const char *pcName);

bool cgi_has_error();
const char *cgi_get_error_message();
void cgi_set_error(const char *pcMessage);

// True when PATH_INFO names a debug dump ("/DEBUG", "/DUMP", "/DUMP-TEXT", "/SAVE_POST_REQUEST").
bool cgi_is_debug_path(const std::string &strPathInfo);
// Writes the dump that PATH_INFO names to pstOut (the request body comes from iIn).
void cgi_debug(const cgi_env &stEnv, int iIn, FILE *pstOut);

// Empties the parameter list and the error text.
void cgi_free();

// ---- Resumable parsers (state between calls; every input may arrive in any split) ----

// URL-encoded text: raw control characters are skipped, '+' is a blank, %XY the byte XY (a '%'
// not followed by two hexadecimal digits stays as it is), '&' starts a parameter, the first
// '=' switches to the value and every unescaped '=' is dropped.
struct cgi_urlenc_parser {
    cgi_info_list *pstList = nullptr;
    int iMethod = CGI_METHOD_GET;
    cgi_info_node *pstCur = nullptr;   // parameter being filled; null before the first character
    bool bInValue = false;
    int iPct = 0;                      // hexadecimal digits seen after a '%' (0: no escape open)
    char acPct[2] = {};
};
void cgi_urlenc_init(cgi_urlenc_parser *p, cgi_info_list *pstList, int iMethod);
void cgi_urlenc_feed(cgi_urlenc_parser *p, const char *pcData, size_t ulLen);
void cgi_urlenc_finish(cgi_urlenc_parser *p);

// Multipart body. The first line is the delimiter; a part ends at a line equal to it or to it
// followed by "--" (the latter ends the body). Each part: one header line (name, filename), for
// files the Content-Type line, the blank line, then the data.
enum cgi_mp_state { CGI_MP_DELIM, CGI_MP_HEADER, CGI_MP_CTYPE, CGI_MP_BLANK, CGI_MP_DATA, CGI_MP_DONE, CGI_MP_ERROR };

struct cgi_multipart_parser {
    cgi_info_list *pstList = nullptr;
    std::string strUploadDir;
    int iState = CGI_MP_DELIM;
    std::string strDelim;
    char acLine[CGI_LINE_MAX + 1] = {};
    size_t ulLine = 0;
    bool bLineStart = true;     // the piece in acLine begins a line
    bool bAny = false;          // any byte received
    cgi_info_node *pstPart = nullptr;
    int iFd = -1;               // the open upload of the current file part
    int iPendingEol = 0;        // line end (bytes) held back until the next line is not the end line
    bool bPendingCr = false;    // that line end was CR LF (else LF)
};
void cgi_multipart_init(cgi_multipart_parser *p, cgi_info_list *pstList, const std::string &strUploadDir);
// 0 while parsing goes on, -1 once an error ended it (the error text is set).
int cgi_multipart_feed(cgi_multipart_parser *p, const char *pcData, size_t ulLen);
// Ends the body: 0, or -1 with the error text set. Closes any open upload.
int cgi_multipart_finish(cgi_multipart_parser *p);
// Closes an open upload without finishing (error paths); safe to call twice.
void cgi_multipart_close(cgi_multipart_parser *p);
