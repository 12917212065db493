// Basic and Digest access authentication for RTSP (RFC 2617, and the RFC 2069 form without
// qop): the authentication block kept in every rtsp_workarea, the parameter parsers of
// Authorization (server side) and WWW-Authenticate (client side), the writers of both lines,
// the Digest response and the checks a server's authentication callback uses.
//
// Threads: a block lives inside one connection's work area and is touched only by the thread
// serving that connection (the engine's task, where the host's callback also runs, or the
// client's thread). No lock. No function here prints anything: passwords, credentials and
// responses never reach a log.
#pragma once

#include <cstddef>
#include <cstdint>

struct rtsp_workarea;

#define RTSP_AUTH_NAME_MAX 33        // user and password texts, NUL included
#define RTSP_AUTH_BASIC_MAX 89       // Base64 of "user:password", NUL included
#define RTSP_AUTH_DOMAINS 6
#define RTSP_AUTH_TEXT_MAX 256       // realm, opaque, uri, domain entries
#define RTSP_AUTH_NONCE_MAX 65
#define RTSP_AUTH_RESPONSE_MAX 33    // 32 hex digits
#define RTSP_AUTH_CNONCE_MAX 128     // RFC 2617 sets no limit; curl sends 44 characters
#define RTSP_AUTH_WWW_BUF 2247       // room the engine gives the WWW-Authenticate line

enum rtsp_auth_mode { RTSP_AUTH_NONE = 0, RTSP_AUTH_BASIC = 1, RTSP_AUTH_DIGEST = 2, RTSP_AUTH_OTHER = 3 };
enum rtsp_auth_algorithm { RTSP_AUTH_ALG_NONE = 0, RTSP_AUTH_ALG_MD5 = 1, RTSP_AUTH_ALG_MD5_SESS = 2 };
// Challenge qop bits; the answer's qop is a value (1 auth, 2 auth-int, 0 none).
#define RTSP_AUTH_QOP_AUTH 0x01
#define RTSP_AUTH_QOP_AUTH_INT 0x02

struct rtsp_auth_info {
    int iMode;                                          // rtsp_auth_mode
    char acUser[RTSP_AUTH_NAME_MAX];                    // server: user to check; client: user to send
    char acPassword[RTSP_AUTH_NAME_MAX];                // server: decoded Basic password; client: password
    char acBasic[RTSP_AUTH_BASIC_MAX];                  // Basic credential text, received or to send
    char aacDomain[RTSP_AUTH_DOMAINS][RTSP_AUTH_TEXT_MAX];
    int iStale;                                         // 0 absent, 1 false, 2 true
    char acRealm[RTSP_AUTH_TEXT_MAX];                   // challenge
    char acNonce[RTSP_AUTH_NONCE_MAX];
    char acOpaque[RTSP_AUTH_TEXT_MAX];
    int iAlgorithm;                                     // rtsp_auth_algorithm
    uint8_t ucQop;                                      // RTSP_AUTH_QOP_* bits
    char acAnsUser[RTSP_AUTH_NAME_MAX];                 // answer (Authorization) fields
    char acAnsUri[RTSP_AUTH_TEXT_MAX];
    char acAnsResponse[RTSP_AUTH_RESPONSE_MAX];
    char acAnsCnonce[RTSP_AUTH_CNONCE_MAX];
    uint32_t ulNonceCount;                              // server: nc received; client: next nc to send
    char acAnsRealm[RTSP_AUTH_TEXT_MAX];
    char acAnsNonce[RTSP_AUTH_NONCE_MAX];
    char acAnsOpaque[RTSP_AUTH_TEXT_MAX];
    int iAnsAlgorithm;                                  // rtsp_auth_algorithm
    int iAnsQop;                                        // 1 auth, 2 auth-int, 0 none
    int iDigestMethod;                                  // method code 0..10 whose name enters the digest
    int iRequestMethod;                                 // server: code of the request being authenticated
    // Server replay guard: the highest nc accepted with qop=auth for acAcceptedNonce on this
    // connection. A later answer must carry a higher count for the same nonce.
    uint32_t ulAcceptedNc;
    char acAcceptedNonce[RTSP_AUTH_NONCE_MAX];
};

// Method name by RTSP method code 0..10, NULL outside.
const char *rtsp_auth_method_name(int iMethod);

// Client: writes Base64 of "user:password" into pcOut (RTSP_AUTH_BASIC_MAX bytes). 0; -1 on
// NULL arguments, a user or password longer than 32 characters, or an encoding failure.
int rtsp_auth_basic_base64enc(char *pcOut, const char *pcUser, const char *pcPassword);
// Server: decodes the credential text (at most 88 characters) and splits it at the first ':'
// (none: empty password) into pcUser and pcPassword (RTSP_AUTH_NAME_MAX bytes each). 0; -1 on
// NULL arguments, a text too long or a part longer than 32 characters (outputs then empty).
int rtsp_auth_basic_base64dec(const char *pcCred, char *pcUser, char *pcPassword);
// The Digest response over the block's answer fields into pcOut (33 bytes: 32 lower-case hex
// digits). 0; -1 on NULL arguments, a digest method outside 0..10, an intermediate text of
// 2048 bytes or more, or an answer with qop auth-int (whose entity hash is not computed here:
// it is refused rather than checked in the wrong form).
int rtsp_auth_digest_response_val_create(const rtsp_auth_info *pstAuth, const char *pcUser,
                                         const char *pcPassword, char *pcOut);
// Server: writes the WWW-Authenticate line (CR LF ended) for mode 1 or 2. 0; 1 for any other
// mode (nothing written); -1 on NULL arguments, iSize <= 0 or when the line does not fit.
int rtsp_auth_authenticate_header_create(const rtsp_auth_info *pstAuth, char *pcOut, int iSize);
// Client: writes the Authorization line for mode 1 or 2 and the request's URI and method code;
// *piSize in: buffer size, out: length written. Digest increases the nonce count after a line
// is written. 0; 1 for any other mode (nothing written); -1 on NULL arguments, an unknown
// method or no room.
int rtsp_auth_authorization_header_create(rtsp_auth_info *pstAuth, const char *pcUri, int iMethod, char *pcOut,
                                          int *piSize);
// Server callback: 0 when the received credentials match pcPassword, -1 otherwise and for
// modes other than Basic and Digest. Responses are compared in constant time. A Digest answer
// with qop=auth must carry a cnonce and a nonce count above the last one accepted for the
// same nonce on this connection (replay guard); an accepted answer raises that count.
int rtsp_auth_check(rtsp_auth_info *pstAuth, const char *pcPassword);
// Server callback: 0 when the Digest answer belongs to the challenge issued (same non-empty
// realm and nonce) and to this request (the answer uri, one trailing '/' ignored on both,
// equals the request URI or is a prefix of it); -1 otherwise.
int rtsp_auth_digest_info_check(const rtsp_auth_info *pstAuth, const char *pcRequestUri);
// Server: clears user, password and Basic credentials (overwritten, not just cut) and sets the
// mode to 0. The engine calls it after every request, accepted or refused.
void rtsp_auth_request_clear(rtsp_auth_info *pstAuth);

// Header parser hooks (rtsp_header_parse): one "name=value" parameter of an Authorization
// Digest line (server) or of a WWW-Authenticate line (client); unknown names are ignored and a
// value that does not fit its field leaves the field as it was.
void rtsp_Authorization_parse(rtsp_workarea *pstWork, char *pcParam);
void rtsp_Authenticate_parse(rtsp_workarea *pstWork, char *pcParam);
// Clears the answer fields (a new Digest Authorization) or the challenge fields, domains and
// stale (a new Digest WWW-Authenticate).
void rtsp_auth_answer_clear(rtsp_auth_info *pstAuth);
void rtsp_auth_challenge_clear(rtsp_auth_info *pstAuth);
