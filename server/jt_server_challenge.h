// Digest challenge texts and the constant-time text compare of the stream servers' login
// checks. Any thread.
#pragma once

#define JT_SERVER_NONCE_TEXT_LEN 18   // per-process random text inside every nonce

// A fresh nonce into pcOut (iSize bytes): Base64 of "%10.5f:%s" (time of day, the process's
// random text). Never the same twice in a process. 0; -1 when it does not fit or the system
// gives no entropy.
int jt_iServerNonceCreate(char *pcOut, int iSize);
// A fresh opaque: Base64 of "%10.5f:%ld" (time of day, a random non-negative number). 0; -1.
int jt_iServerOpaqueCreate(char *pcOut, int iSize);
// True when both texts have the same length and characters; the time taken depends only on
// the lengths.
bool jt_bServerEqualConstTime(const char *pcA, const char *pcB);
