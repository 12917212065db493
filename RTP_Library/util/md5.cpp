// MD5 message digest as RFC 1321 specifies it, for Digest authentication (RFC 2617) and the
// identifiers. Pure functions over the caller's context.
#include "md5.h"

#include <cstdio>
#include <cstring>

namespace {

// Per-step shift amounts and the sine-derived constants T[i] = floor(2^32 x |sin(i + 1)|).
const uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// Step i of MD5Transform takes entry i, so the order of the table matters.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23. For example,
// rotl(0x80000001, 4) gives 0x18.
inline uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// Words are little-endian in the message and in the digest, whatever the machine.
void encode(unsigned char *pucOut, const uint32_t *pulIn, unsigned int uiLen)
{
    // uiLen counts bytes and must be a multiple of 4. The word 0x67452301 is written as 01 23 45
    // 67.
    for (unsigned int i = 0, j = 0; j < uiLen; ++i, j += 4) {
        pucOut[j] = static_cast<unsigned char>(pulIn[i] & 0xff);
        pucOut[j + 1] = static_cast<unsigned char>((pulIn[i] >> 8) & 0xff);
        pucOut[j + 2] = static_cast<unsigned char>((pulIn[i] >> 16) & 0xff);
        pucOut[j + 3] = static_cast<unsigned char>((pulIn[i] >> 24) & 0xff);
    }
}

}  // namespace

// Must run before the first MD5Update. The buffer needs no clearing, because a zero count means
// that none of its bytes are in use.
void MD5Init(MD5_CTX *pstCtx)
{
    pstCtx->count[0] = pstCtx->count[1] = 0;
    pstCtx->state[0] = 0x67452301;
    pstCtx->state[1] = 0xefcdab89;
    pstCtx->state[2] = 0x98badcfe;
    pstCtx->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *pstCtx, const unsigned char *pucInput, unsigned int uiLen)
{
    // The count is in bits, so >> 3 gives bytes and the low six bits give the fill level of the
    // 64-byte buffer.
    unsigned int uiIndex = (pstCtx->count[0] >> 3) & 0x3F;
    // Bit count, 64 bits over two words.
    if ((pstCtx->count[0] += uiLen << 3) < (uiLen << 3))
        pstCtx->count[1]++;
    // The shift by 3 above drops the top three bits of uiLen, which belong in the high word. A
    // call with 2^29 bytes adds 0 to the low word and 1 here.
    pstCtx->count[1] += uiLen >> 29;

    const unsigned int uiPartLen = 64 - uiIndex;
    unsigned int i = 0;
    // With 10 bytes buffered and 150 new ones, 54 complete the first block, the next 64 are
    // transformed straight from the input, and the last 32 are kept in the buffer for the next
    // call.
    if (uiLen >= uiPartLen) {
        std::memcpy(&pstCtx->buffer[uiIndex], pucInput, uiPartLen);
        MD5Transform(pstCtx->state, pstCtx->buffer);
        for (i = uiPartLen; i + 63 < uiLen; i += 64)
            MD5Transform(pstCtx->state, &pucInput[i]);
        uiIndex = 0;
    }
    if (uiLen > i)
        std::memcpy(&pstCtx->buffer[uiIndex], &pucInput[i], uiLen - i);
}

void MD5Final(unsigned char aucDigest[16], MD5_CTX *pstCtx)
{
    static const unsigned char kPadding[64] = {0x80};
    unsigned char aucBits[8];
    // The length is saved before padding, because the MD5Update calls below also advance the
    // count.
    encode(aucBits, pstCtx->count, 8);
    const unsigned int uiIndex = (pstCtx->count[0] >> 3) & 0x3f;
    // Pads until 56 bytes of a block are filled, leaving 8 for the length. A fill of 10 needs 46
    // bytes, while 56 needs 64 and runs into another block. The result is never 0, so the 0x80
    // marker is always added.
    const unsigned int uiPadLen = (uiIndex < 56) ? (56 - uiIndex) : (120 - uiIndex);
    MD5Update(pstCtx, kPadding, uiPadLen);
    // These 8 bytes complete the block, so MD5Update transforms it and the state is final before
    // it is encoded.
    MD5Update(pstCtx, aucBits, 8);
    encode(aucDigest, pstCtx->state, 16);
    std::memset(pstCtx, 0, sizeof(*pstCtx));   // leave nothing of the message behind
}

void MD5Transform(uint32_t aulState[4], const unsigned char aucBlock[64])
{
    // Words are built byte by byte, so the block needs no alignment and the result does not depend
    // on the machine's byte order.
    uint32_t aulX[16];
    for (int i = 0; i < 16; ++i)
        aulX[i] = static_cast<uint32_t>(aucBlock[4 * i]) | (static_cast<uint32_t>(aucBlock[4 * i + 1]) << 8) |
                  (static_cast<uint32_t>(aucBlock[4 * i + 2]) << 16) | (static_cast<uint32_t>(aucBlock[4 * i + 3]) << 24);
    uint32_t a = aulState[0], b = aulState[1], c = aulState[2], d = aulState[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {          // round 1: F
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {   // round 2: G
            f = (b & d) | (c & ~d);
            // Each round reads all 16 words in a different order: steps 16 and 17 take words 1 and
            // 6 here, steps 32 and 33 take 5 and 8 in round 3, and steps 48 and 49 take 0 and 7 in
            // round 4.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {   // round 3: H
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {               // round 4: I
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved because it becomes the next a. The sum for b must still use the old
        // a, and f has to be computed before the registers move.
        const uint32_t ulTmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kT[i] + aulX[g], kShift[i]);
        a = ulTmp;
    }
    // The result is added to the incoming state, not stored over it, which chains each block to
    // those before it.
    aulState[0] += a;
    aulState[1] += b;
    aulState[2] += c;
    aulState[3] += d;
}

void MD5Hash(char *pcOut, const void *pvData, int iLen)
{
    if (pcOut == nullptr || pvData == nullptr || iLen <= 0)
        return;
    MD5_CTX stCtx;
    unsigned char aucDigest[16];
    MD5Init(&stCtx);
    MD5Update(&stCtx, static_cast<const unsigned char *>(pvData), static_cast<unsigned int>(iLen));
    MD5Final(aucDigest, &stCtx);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first, so 0xA7 becomes "a7".
        pcOut[2 * i] = kHex[aucDigest[i] >> 4];
        pcOut[2 * i + 1] = kHex[aucDigest[i] & 0x0F];
    }
    pcOut[32] = '\0';
}
