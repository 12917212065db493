// MD5: the RFC 1321 test suite through the context functions and MD5Hash, split updates and
// the argument checks of MD5Hash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md5.h"

namespace {

// Compares MD5 digests with known hex strings, through the MD5Init, MD5Update and MD5Final
// sequence, through MD5Hash and through a direct MD5Transform call. One helper feeds an input in
// pieces of a chosen size, so the same message can be cut at different places and must still give
// the same digest.
struct md5_case {
    const char *pcInput;
    const char *pcDigest;
};

// RFC 1321 appendix A.5.
const md5_case kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Writes the high four bits before the low four, in lowercase, so 0xd4 becomes "d4" as in the
// expected strings.
std::string hex(const unsigned char *puc, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[puc[i] >> 4];
        s += kHex[puc[i] & 15];
    }
    return s;
}

// ulPiece must not be 0, or the loop would not advance. The last piece may be shorter: 80
// characters in pieces of 63 are fed as 63 and 17. Empty input goes from MD5Init straight to
// MD5Final.
std::string digest_in_pieces(const std::string &sIn, size_t ulPiece)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (size_t i = 0; i < sIn.size(); i += ulPiece) {
        const size_t n = std::min(ulPiece, sIn.size() - i);
        MD5Update(&ctx, reinterpret_cast<const unsigned char *>(sIn.data() + i), static_cast<unsigned int>(n));
    }
    unsigned char aucDigest[16];
    MD5Final(aucDigest, &ctx);
    return hex(aucDigest, 16);
}

TEST(Md5, Rfc1321SuiteWithContextFunctions)
{
    for (const md5_case &c : kSuite) {
        const std::string sIn = c.pcInput;
        // The added 1 keeps the piece size above zero for the empty message and still feeds other
        // inputs in one update.
        EXPECT_EQ(digest_in_pieces(sIn, sIn.size() + 1), c.pcDigest) << sIn;
        for (size_t ulPiece : {1, 3, 63, 64, 65})
            EXPECT_EQ(digest_in_pieces(sIn, ulPiece), c.pcDigest) << sIn << " in pieces of " << ulPiece;
    }
}

TEST(Md5, Rfc1321SuiteWithMd5Hash)
{
    for (const md5_case &c : kSuite) {
        if (c.pcInput[0] == '\0')
            continue;   // MD5Hash does nothing for length 0
        // Larger than the 33 bytes a digest string needs, so the byte after the NUL can be
        // checked.
        char acOut[40];
        std::memset(acOut, 'X', sizeof(acOut));
        MD5Hash(acOut, c.pcInput, static_cast<int>(std::strlen(c.pcInput)));
        EXPECT_STREQ(acOut, c.pcDigest);
        EXPECT_EQ(acOut[33], 'X') << "exactly 32 characters and a NUL";
    }
}

TEST(Md5, PaddingBoundaries)
{
    // Lengths around the 56-byte padding limit and the 64-byte block, against whole-input digests.
    for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128}) {
        const std::string s(n, 'q');
        EXPECT_EQ(digest_in_pieces(s, 7), digest_in_pieces(s, n)) << n;
    }
    // 1000000 is 244 times 4096 plus 576, so the last update is a short one.
    EXPECT_EQ(digest_in_pieces(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, HashIgnoresBadArguments)
{
    char acOut[33] = "untouched";
    MD5Hash(acOut, "abc", 0);
    EXPECT_STREQ(acOut, "untouched");
    MD5Hash(acOut, "abc", -1);
    EXPECT_STREQ(acOut, "untouched");
    MD5Hash(acOut, nullptr, 3);
    EXPECT_STREQ(acOut, "untouched");
    MD5Hash(nullptr, "abc", 3);   // must not crash
}

TEST(Md5, TransformOfOnePaddedBlock)
{
    // The empty message is one block: 0x80 then zeroes (bit count 0).
    unsigned char aucBlock[64] = {0x80};
    // The standard MD5 starting state, which MD5Transform updates in place.
    uint32_t aulState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    MD5Transform(aulState, aucBlock);
    unsigned char aucOut[16];
    // MD5 outputs each state word low byte first: 0xd98c1dd4 becomes d4 1d 8c d9.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            aucOut[4 * i + b] = static_cast<unsigned char>(aulState[i] >> (8 * b));
    EXPECT_EQ(hex(aucOut, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
