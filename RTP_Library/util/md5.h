// MD5 message digest (RFC 1321).
#pragma once
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX *pstCtx);
void MD5Update(MD5_CTX *pstCtx, const unsigned char *pucInput, unsigned int uiLen);
void MD5Final(unsigned char aucDigest[16], MD5_CTX *pstCtx);
void MD5Transform(uint32_t aulState[4], const unsigned char aucBlock[64]);
// 32 lower-case hex characters and a NUL into pcOut (33 bytes); nothing on NULL or iLen <= 0.
void MD5Hash(char *pcOut, const void *pvData, int iLen);
