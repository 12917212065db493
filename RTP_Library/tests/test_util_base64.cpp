// Base64: RFC 4648 test vectors both ways, padding, characters outside the alphabet and the
// decode capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"

namespace {

// Checks base64_enc, base64_dec and base2n. One table of plain and encoded pairs drives both
// directions, then single tests pin what happens at odd lengths, at tight capacities, at padding
// and at foreign characters, and a last loop encodes and decodes lengths 0 to 256. Several output
// buffers are filled with junk before the call, so a missing NUL or a stray write shows up in the
// comparison that follows.
struct vector_case {
    const char *pcPlain;
    const char *pcEncoded;
};

// RFC 4648 section 10.
const vector_case kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Only the pointer type changes, nothing is copied, so the result lives as long as the string
// passed in.
const unsigned char *bytes(const char *pc)
{
    return reinterpret_cast<const unsigned char *>(pc);
}

TEST(Base64, Rfc4648VectorsEncode)
{
    for (const vector_case &c : kRfc4648) {
        // Sized for the longest plain text in the table, the six bytes of "foobar"; a longer
        // vector needs a larger argument here.
        char acOut[BASE64_ENC_LEN(6)];
        std::memset(acOut, 'X', sizeof(acOut));
        const int iLen = static_cast<int>(std::strlen(c.pcPlain));
        EXPECT_EQ(base64_enc(bytes(c.pcPlain), iLen, acOut), static_cast<int>(std::strlen(c.pcEncoded))) << c.pcPlain;
        EXPECT_STREQ(acOut, c.pcEncoded);
    }
}

TEST(Base64, Rfc4648VectorsDecode)
{
    for (const vector_case &c : kRfc4648) {
        unsigned char aucOut[16];
        std::memset(aucOut, 0xAA, sizeof(aucOut));
        const size_t ulPlain = std::strlen(c.pcPlain);
        // The capacity is the bytes plus the NUL, the smallest that succeeds: "Zg==" is decoded
        // with capacity 2 and returns 1.
        const int iRet = base64_dec(c.pcEncoded, static_cast<int>(std::strlen(c.pcEncoded)), aucOut, ulPlain + 1);
        ASSERT_EQ(iRet, static_cast<int>(ulPlain)) << c.pcEncoded;
        EXPECT_EQ(std::memcmp(aucOut, c.pcPlain, ulPlain), 0) << c.pcEncoded;
        EXPECT_EQ(aucOut[ulPlain], 0) << "NUL after the bytes";
    }
}

TEST(Base64, EncodeEdgeCases)
{
    char acOut[8] = "junk";
    // The top six bits of 0xff give 63, '/'; the two bits left over, shifted up by four, give 48,
    // 'w'.
    EXPECT_EQ(base64_enc(bytes("\xff"), 1, acOut), 4);   // two characters and "=="
    EXPECT_STREQ(acOut, "/w==");
    std::strcpy(acOut, "junk");
    // A length of zero or less still writes the NUL, which is why the buffer is reset to "junk"
    // before each such call.
    EXPECT_EQ(base64_enc(bytes("x"), 0, acOut), 0);
    EXPECT_STREQ(acOut, "");
    std::strcpy(acOut, "junk");
    EXPECT_EQ(base64_enc(bytes("x"), -5, acOut), 0);
    EXPECT_STREQ(acOut, "");
}

TEST(Base64, DecodeCapacity)
{
    unsigned char aucOut[8];
    std::memset(aucOut, 0xAA, sizeof(aucOut));
    // "foobar" needs 6 bytes and the NUL.
    EXPECT_EQ(base64_dec("Zm9vYmFy", 8, aucOut, 6), -1);
    // Relies on the 0xAA fill above, so it must run before the successful decode below overwrites
    // the buffer.
    for (unsigned char c : aucOut)
        EXPECT_EQ(c, 0xAA) << "nothing written when the output does not fit";
    EXPECT_EQ(base64_dec("Zm9vYmFy", 8, aucOut, 7), 6);
    EXPECT_EQ(aucOut[6], 0);
    EXPECT_EQ(aucOut[7], 0xAA);
    EXPECT_EQ(base64_dec("", 0, aucOut, 0), -1);   // no room even for the NUL
    EXPECT_EQ(base64_dec("", 0, aucOut, 1), 0);
    EXPECT_EQ(aucOut[0], 0);
}

TEST(Base64, DecodeStopsAtPaddingOrLength)
{
    unsigned char aucOut[16];
    EXPECT_EQ(base64_dec("Zm8=", 4, aucOut, sizeof(aucOut)), 2);   // one '=': two bytes
    EXPECT_STREQ(reinterpret_cast<char *>(aucOut), "fo");
    EXPECT_EQ(base64_dec("=Zm9v", 5, aucOut, sizeof(aucOut)), 0);  // begins with '='
    EXPECT_STREQ(reinterpret_cast<char *>(aucOut), "");
    EXPECT_EQ(base64_dec("Zm9vYmFy", 4, aucOut, sizeof(aucOut)), 3);   // length limit
    EXPECT_STREQ(reinterpret_cast<char *>(aucOut), "foo");
    // The first four characters give three bytes; the fifth carries six bits, too few for another
    // byte.
    EXPECT_EQ(base64_dec("Zm9vY", 5, aucOut, sizeof(aucOut)), 3);  // a lone last character adds no byte
    EXPECT_EQ(base64_dec("Zm9v=Zm9v", 9, aucOut, sizeof(aucOut)), 3);
}

TEST(Base64, CharacterOutsideTheAlphabetCountsAsZero)
{
    unsigned char aucOut[8];
    // 'Z' = 25, '!' = 0: one byte 25 << 2 = 100 = 'd'.
    EXPECT_EQ(base64_dec("Z!==", 4, aucOut, sizeof(aucOut)), 1);
    EXPECT_EQ(aucOut[0], 100);
    // The bad character keeps its place: "Zm!v" decodes like "ZmAv".
    unsigned char aucRef[8];
    // 'A' has the value 0, so "ZmAv" is the reference for a character that counts as zero: both
    // give 102, 96, 47.
    ASSERT_EQ(base64_dec("ZmAv", 4, aucRef, sizeof(aucRef)), 3);
    ASSERT_EQ(base64_dec("Zm!v", 4, aucOut, sizeof(aucOut)), 3);
    EXPECT_EQ(std::memcmp(aucOut, aucRef, 3), 0);
}

TEST(Base64, Base2nTable)
{
    const std::string sAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < sAlphabet.size(); ++i)
        EXPECT_EQ(base2n(sAlphabet[i]), static_cast<int>(i)) << sAlphabet[i];
    // The result 0 is also that of 'A', so a caller cannot tell a foreign character from a real
    // zero by base2n alone.
    for (char c : {'=', '-', '_', ' ', '\0', '\n', '\x80'})
        EXPECT_EQ(base2n(c), 0) << static_cast<int>(c);
}

TEST(Base64, AllByteValuesRoundTrip)
{
    for (int iLen = 0; iLen <= 256; ++iLen) {
        unsigned char aucIn[256];
        // Counting down from 255 puts every byte value into the input once iLen reaches 256.
        for (int i = 0; i < iLen; ++i)
            aucIn[i] = static_cast<unsigned char>(255 - i);
        char acText[BASE64_ENC_LEN(256)];
        const int iChars = base64_enc(aucIn, iLen, acText);
        // Each started group of three bytes costs four characters: 4 bytes give 8, 256 bytes give
        // 344.
        ASSERT_EQ(iChars, 4 * ((iLen + 2) / 3));
        unsigned char aucBack[257];
        ASSERT_EQ(base64_dec(acText, iChars, aucBack, static_cast<size_t>(iLen) + 1), iLen);
        EXPECT_EQ(std::memcmp(aucIn, aucBack, static_cast<size_t>(iLen)), 0);
    }
}

}  // namespace
