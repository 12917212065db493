// tq7exec: the CGI command runner's own module. Reads the setting file that PATH_INFO names,
// builds one shell command from its rows and the request's parameters, runs it through the
// shell and writes the XML reply. Values reach the command only as escaped single words, and
// formats are filled by our own substitution (never by printf), so a request cannot change the
// command's shape. Single-threaded, one request per process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cgilib.h"

constexpr size_t BSP_SETTING_LINE_MAX = 499;   // characters of a setting-file line
constexpr size_t BSP_SETTING_FIELDS = 11;      // fields of a row; the first five are used
constexpr size_t BSP_PIECE_MAX = 999;          // characters of one piece of the command
constexpr size_t BSP_FORMAT_WIDTH_MAX = 999;   // a %d width never exceeds one piece

enum bsp_field { BSP_NAME, BSP_REQUIRED, BSP_TYPE, BSP_FORMAT, BSP_NEGATIVE, BSP_USED_FIELDS };

// A format checked once: literal text around at most one conversion ("%%" already a '%').
struct bsp_format {
    std::string strPrefix;
    std::string strSuffix;
    bool bConversion = false;
    bool bWordStart = false;   // the conversion begins a shell word
    bool bLeft = false;        // flags, width and precision of the conversion
    bool bZero = false;
    bool bPlus = false;
    bool bSpace = false;
    int iWidth = 0;
    int iPrecision = -1;       // -1: none
};

// One row of the setting file.
struct bsp_setting_row {
    std::string astrField[BSP_USED_FIELDS];
    bool bNumber = false;
    bsp_format stFormat;
    bsp_format stNegative;
};

// Splits one line (without its line end) into the row's fields. False when the row is skipped
// (empty line, comment, no format).
bool bsp_setting_parse_line(std::string_view svLine, bsp_setting_row *pstRow);

// Checks a format: %% and at most one conversion, %s (cConv 's') or %d (cConv 'd'), each with
// printf's flags "-+ #0", a width and a precision of at most 3 digits each (no '*', no length
// modifier). False when the format breaks that. The piece is always filled by our own code,
// never by handing the file's text to printf.
bool bsp_format_parse(std::string_view svFormat, char cConv, bsp_format *pstFormat);

// Reads every row of the setting file. 0, or -1 with "Setting file format error" set (a line
// longer than the limit, or a format that breaks the rules above).
int bsp_setting_load(FILE *pstFile, std::vector<bsp_setting_row> *pvRows);

// The value with a backslash before every character the shell would treat specially.
std::string cgi_escape_value(std::string_view svValue);

// Makes the text piece of a row's format with the (escaped) value, cut at BSP_PIECE_MAX
// characters without splitting an escape. An empty value view makes the format alone.
std::string cgi_create_argument_string(const bsp_format &stFormat, std::string_view svValue);

// The decimal integer of a value as NUMBER rows read it (leading digits; out of range clamps).
long long bsp_number_value(std::string_view svValue);

// Appends the piece of one row for the request's parameters. 0, or -1 with
// "BSP Parameter value error" set (a value that could change the command).
int cgi_add_argument(const bsp_setting_row &stRow, std::string *pstrCommand);

// Builds the command from BSP_SETTING_DIR + PATH_INFO. True with the command, or false with the
// error text set ("Setting file not open error", "Setting file format error",
// "BSP Parameter value error", "BSP Command not create").
bool cgi_create_bsp_command(const std::string &strSettingDir, const std::string &strPathInfo, std::string *pstrCommand);

// Reply writers. pcXsl is BSP_XSL_URL or null.
void bsp_write_error_reply(FILE *pstOut, const char *pcXsl, const char *pcMessage);

// Writes text into a CDATA section: "]]>" is split across two sections and bytes XML cannot
// carry (C0 controls but tab, LF and CR, and malformed UTF-8) become '?'. Keeps state between
// calls; finish writes what a split sequence left pending.
struct bsp_cdata_writer {
    FILE *pstOut = nullptr;
    int iBrackets = 0;          // ']' seen and not yet written
    unsigned char aucUtf8[4] = {};
    int iUtf8Have = 0;
    int iUtf8Need = 0;
};
void bsp_cdata_init(bsp_cdata_writer *p, FILE *pstOut);
void bsp_cdata_write(bsp_cdata_writer *p, const char *pc, size_t ul);
void bsp_cdata_finish(bsp_cdata_writer *p);

// Runs the command in its own process group through the shell and writes the result reply
// with at most iResultMax bytes of its output. Writes the error reply "Process execute error"
// when the shell cannot start.
void cgi_execute_bsp_command(const std::string &strCommand, int iResultMax, const char *pcXsl, FILE *pstOut);

// The whole CGI request: environment, debug dumps, parameters, command, reply. Always one
// reply on pstOut; the body comes from iIn.
int tq7exec_run(int iIn, FILE *pstOut);
