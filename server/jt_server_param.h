// Configuration key checks of the streaming server, run once by the main thread before
// anything is opened. No state.
#pragma once

#include "jt_common_param.h"

// Checks every key of the table for the address family (4, 6 or 0) in a fixed order; the
// first failure prints its message and ends the check. 0 when all pass, -1 otherwise.
// Integer keys are read strictly: a present value that is empty, not a whole number or
// beyond the int range fails like a value out of range.
int jt_iServerChkParam(const conf_hash_tbl *pstHash, int iFamily);

// A configuration file that holds a password (RTSP_AUTH_PW) must not be readable by group or
// others. 0 when it holds none or is private to its owner; -1 with a message otherwise (or
// when the file cannot be examined, or on NULL arguments).
int jt_iServerChkConfFile(const char *pcPath, const conf_hash_tbl *pstHash);

// Prints a warning for each key of the table that the server does not know (a misspelt key
// would otherwise be ignored without a word); the server runs on. The number of such keys.
int jt_iServerWarnUnknownKeys(const conf_hash_tbl *pstHash);
