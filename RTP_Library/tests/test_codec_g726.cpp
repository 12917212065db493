// G.726 payload format: whole code-word groups at 24 and 40 kbit/s on sending and receiving, the
// room of one packet, buffer boundaries and the rate property.
#include "payload_test_helpers.h"
#include "rtp_codec_g726.h"

using namespace paytest;

namespace {

constexpr int kMaxPacket = 1440;

TEST(G726, CodeWordGroupsOnBothSides)
{
    struct g726_case {
        int iRate;
        int iLen;
        int iSend;     // 0: the length
        int iGet;      // expected hand-out (0: the length)
    };
    const g726_case aCases[] = {{40, 40, 0, 0}, {40, 41, RTPLIB_EINVAL, RTPLIB_EPAYLOAD}, {32, 41, 0, 0},
                                {24, 30, 0, 0}, {24, 31, RTPLIB_EINVAL, RTPLIB_EPAYLOAD}, {16, 7, 0, 0},
                                {32, room_for(kMaxPacket), 0, 0}, {32, room_for(kMaxPacket) + 1, RTPLIB_EINVAL, 0}};
    for (const g726_case &c : aCases) {
        SCOPED_TRACE(std::to_string(c.iRate) + " kbit/s, " + std::to_string(c.iLen) + " bytes");
        uint8_t ucRate = (uint8_t)c.iRate;
        _codec_tbl stCodec = g726_codec_tbl;
        stCodec.pvProperty = &ucRate;
        loop l(&stCodec, kMaxPacket);
        ASSERT_NE(l.pstTx, nullptr);
        std::vector<uint8_t> v = pattern((size_t)c.iLen, 9);
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), c.iLen, 1, 0, nullptr), c.iSend ? c.iSend : c.iLen);
        // The receiving side sees the same frame length whatever the sender allowed.
        rtptest::pkt_spec s;
        s.iPt = 97;
        s.ulSsrc = 0x726;
        s.vecPayload = v;
        l.feed(rtptest::build_pkt(s));
        std::vector<uint8_t> vecBuf((size_t)c.iLen);
        uint32_t ulTs = 0;
        int iMarker = 0;
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, 0x726, &ulTs), c.iGet < 0 ? c.iGet : 0);
        if (c.iGet == 0) {
            EXPECT_EQ(rtp_get_frame(l.pstRx, 0x726, vecBuf.data(), c.iLen - 1, &iMarker, &ulTs, nullptr),
                      RTPLIB_ESHORTBUF);
        }
        EXPECT_EQ(rtp_get_frame(l.pstRx, 0x726, vecBuf.data(), c.iLen, &iMarker, &ulTs, nullptr),
                  c.iGet ? c.iGet : c.iLen);
        rtp_session_unlock(l.pstRx);
        if (c.iGet == 0) {
            EXPECT_EQ(vecBuf, v);
        }
    }
    for (int iRate : {0, 8, 48}) {
        uint8_t ucRate = (uint8_t)iRate;
        void *pv = nullptr;
        EXPECT_EQ(rtp_g726_create_codec_property(&ucRate, &pv), RTPLIB_ERR) << iRate;
    }
}

}  // namespace
