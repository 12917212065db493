// Basic credentials against the camera's own Linux accounts: finds a user's line in
// "/etc/passwd" (or, when the passwd field is a single placeholder character, in "/etc/shadow"),
// takes the stored hash and checks a password against it with the system's crypt.
//
// Threads: called only from the engine's task (the authentication callback). No state is kept
// between calls; every buffer that held a stored or computed hash is wiped before it is left.
// Nothing printed here shows a password, a stored or computed hash, or a salt: error lines
// name the function and line only.
#pragma once

#define JT_PASSWD_FILE "/etc/passwd"
#define JT_SHADOW_FILE "/etc/shadow"
#define JT_PASSWD_LINE_SIZE 1024   // one account line, terminator included (1022 characters and LF)

// Finds the line of pcUser (first ':' field equal in length and characters) and copies it,
// without its line end, into pcLine (JT_PASSWD_LINE_SIZE bytes). *piKind is 2 when the passwd
// line's password field is not exactly one character long (the passwd line is returned), 1
// when the line came from the shadow file. Lines longer than the buffer are skipped whole, so
// their tails are never read as lines of their own. 0; -1 with pcLine cleared when a file is
// missing or unreadable, the user is absent or empty, or an argument is NULL.
int iGetUserLine(const char *pcUser, char *pcLine, int *piKind);

// The stored password field (second ':' field) of pcUser into pcOut, cut to iSize - 1
// characters. 0; -1 (pcOut emptied when it exists) as iGetUserLine, or iSize < 1.
int jt_iGetPasswd(const char *pcUser, char *pcOut, int iSize);

// crypt(pcPassword) with pcSetting as the setting into pcOut: the whole stored hash serves as
// the setting, so every method the system's crypt knows ($1$, $5$, $6$ with or without rounds,
// $y$ yescrypt, ...) is checked as stored. 0; -1 (pcOut emptied) when crypt refuses the setting
// (its failure token), the result does not fit iSize, no memory, or an argument is NULL.
int jt_iCreatePasswd(const char *pcSetting, const char *pcPassword, char *pcOut, int iSize);

// Reads pcUser's password field again and compares it with pcHash in constant time (same
// length, same characters). 0 equal; -1 different, user absent, or an argument is NULL.
int jt_iCheckUserAndPasswd(const char *pcUser, const char *pcHash);

// The whole Basic check: the stored hash must be of the modular crypt form ('$' first), the
// password hashed with it must equal it. An absent user costs one hash as a present one does,
// so answer times do not tell whether an account exists. 0 pass; -1 refused (wrong password,
// a stored hash that is not of the modular crypt form, crypt failure, NULL argument); -2 no
// such user (or the account files cannot be read).
int jt_iCheckSystemPasswd(const char *pcUser, const char *pcPassword);
