// Base64 (RFC 4648 alphabet, '=' padding) for credentials, the HTTP tunnel and SDP.
#pragma once
#include <cstddef>

#define BASE64_ENC_LEN(n) (4 * (((n) + 2) / 3) + 1)   // room base64_enc needs, NUL included

int base64_enc(const unsigned char *pucData, int iLen, char *pcOut);   // characters written
// Decodes up to iLen characters or the first '='; writes at most ulCapacity - 1 bytes and a
// NUL after them. Returns bytes produced, -1 when the output would not fit.
int base64_dec(const char *pcText, int iLen, unsigned char *pucOut, size_t ulCapacity);
int base2n(char c);
