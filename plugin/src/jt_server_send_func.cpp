// The audio server's capture, encode and send loops (see jt_server_send_func.h).
//
// Timing: the loop reads whole blocks from the capture buffer and stamps each with its index in
// capture time, so that a packet's RTP timestamp is the stream's base plus its first frame's
// block index times the samples per block. While capture runs on, timestamps advance by exactly
// the samples they carry, whatever the jitter of the thread's wake-ups (a wall-clock stamp per
// packet would make receivers hear gaps and overlaps). When the loop has not read for longer
// than the buffer holds, what lies between its read offset and the capture position has been
// overwritten: it resumes at the capture position and takes the block index from the clock.
//
// Wake-ups: a packet goes out once its last block is captured, so the loop sleeps until all of
// the packet's blocks are there and then encodes them in one go: one wake-up per packet rather
// than one per block (or per wait slice). On the steady clock it sleeps in a poll of its
// mailbox, which the stopper posts to, so a stop needs no wait slices; on an injected clock it
// sleeps on the device in slices as before.
#include "jt_server_send_func.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "audio_send_trace.h"
#include "audio_server_stream.h"
#include "encoder_audio.h"
#include "jt_common_mbx.h"
#include "os_socket.h"
#include "rtp_codec_aac.h"
#include "rtp_codec_amr.h"

namespace {

enum class Content {
    Bytes,   // encoded bytes back to back (G.711, G.726)
    Amr,     // speech bytes of each frame, one table-of-contents entry per frame
    Aac,     // raw access units, one AU entry per frame
};

struct CodecSettings {
    int iEncoderType;
    int iBitRate;          // 0: the description's
    bool bNarrowBand;      // 8000 Hz mono capture; else the description's rate and channels
    Content eContent;
    int iPacketBytes;
    int iEncodeBytes;      // 0: the encoder writes straight into the packet
    int iMarker;
};

const CodecSettings kUlaw = {AUDIO_ENC_ULAW, 64000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kAlaw = {AUDIO_ENC_ALAW, 64000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kG726To40 = {AUDIO_ENC_G726, 40000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kG726To32 = {AUDIO_ENC_G726, 32000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kG726To24 = {AUDIO_ENC_G726, 24000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kG726To16 = {AUDIO_ENC_G726, 16000, true, Content::Bytes, 1600, 0, 0};
const CodecSettings kAmr = {AUDIO_ENC_AMR, 0, true, Content::Amr, 1600, 1600, 0};
const CodecSettings kAac = {AUDIO_ENC_AAC, 0, false, Content::Aac, 8192, 4096, 1};

const int kNarrowBlockSamples = 160;   // 20 ms at 8000 Hz: one AMR frame, two G.711/G.726 frames
const int kAacBlockSamples = 1024;     // one AAC frame per channel
// Blocks the loop waits for before reading at most: half the buffer, well inside the time after
// which it counts as stalled.
const int kWaitBlocksMax = AUDIO_CAPTURE_BLOCKS / 2;

enum class Got { Block, Resync, Stop };

class SendLoop {
public:
    SendLoop(AudioSendEntry *pstEntry, const CodecSettings &stCodec, const AudioSendArg &stArg)
        : m_pstEntry(pstEntry), m_stCodec(stCodec), m_stArg(stArg)
    {
    }
    ~SendLoop();
    void run();

private:
    bool set_up();
    bool start();
    // Waits until a block can be read; iWant: the blocks the packet still needs (the first
    // read waits for all of them, at most kWaitBlocksMax).
    Got wait_block(int iWant);
    // Sleeps until llUntilUs or a message in the mailbox (the steady clock), else on the
    // device at most one wait slice.
    void sleep(int64_t llNow, int64_t llUntilUs);
    // Encodes the next block into pucOut (room iRoom): the encoder's result; *pllIndex its index.
    int read_block(uint8_t *pucOut, int iRoom, int64_t *pllIndex);
    bool stopping() const { return m_pstEntry->bStop.load(); }
    // One packet of each content; false ends the loop.
    bool packet_bytes();
    bool packet_amr();
    bool packet_aac();
    void send(const void *pvArg, int64_t llFirstIndex);

    AudioSendEntry *m_pstEntry;
    const CodecSettings &m_stCodec;
    AudioSendArg m_stArg;
    rtp_session *m_pstSession = nullptr;
    AudioClock *m_pstClock = nullptr;
    AudioCapture *m_pstDevice = nullptr;
    Encoder_Audio *m_pstEncoder = nullptr;
    std::unique_ptr<uint8_t[]> m_pucPacket, m_pucEncode, m_pucHeld;
    int m_iRate = 8000, m_iChannels = 1, m_iBlockSamples = kNarrowBlockSamples;
    int m_iBlockBytes = 0, m_iBufferBytes = 0;
    int m_iPayloadRoom = 0;      // AAC: payload room of one packet
    int m_iLen = 0;              // bytes in the packet
    int m_iHeld = 0;             // AAC: bytes of the held access unit
    int64_t m_llHeldIndex = 0;
    int m_iOffset = 0;           // next read offset in the capture buffer
    int64_t m_llStartUs = 0, m_llLastReadUs = 0, m_llStallUs = 0;
    int64_t m_llNextIndex = 0;   // capture-time index of the next block
    uint32_t m_ulTsBase = 0;
    bool m_bMbxWake = false;     // sleeps poll the mailbox (the steady clock)
    bool m_bOverdue = false;     // a poll ran to the estimated time: the next look reads any whole
                                 // block, and until a read the device's waits decide
    AudioSendTrace m_stTrace;    // ZU_AUDIO_TRACE: capture and send instants of every block
    int64_t m_llReadCapUs = -1;  // trace: capture instant of the block read last
    int64_t m_llHeldCapUs = -1;  // trace: the held access unit's
};

SendLoop::~SendLoop()
{
    if (m_pstDevice != nullptr) {
        m_pstDevice->Stop();
        delete m_pstDevice;
    }
    delete m_pstEncoder;
}

bool SendLoop::set_up()
{
    m_pstSession = m_pstEntry->pstSession;
    m_pstClock = m_pstEntry->pstClock != nullptr ? m_pstEntry->pstClock : pstAudioClockSteady();
    m_bMbxWake = m_pstEntry->pstClock == nullptr;
    if (m_pstSession == nullptr || m_pstEntry->pfCreateCapture == nullptr || m_stArg.lFrames <= 0) {
        return false;
    }
    if (m_stCodec.eContent == Content::Aac) {
        m_iPayloadRoom = rtp_get_payload_length_max(m_pstSession, nullptr, 2, nullptr, nullptr);
        AudioAacConfig stConfig{};
        if (m_iPayloadRoom <= 0 || iGetAacConfig(m_stArg.lSampleRate, m_stArg.lChannels, &stConfig) != 0 ||
            (m_stArg.lChannels != 1 && m_stArg.lChannels != 2)) {
            return false;
        }
        if (m_iPayloadRoom > m_stCodec.iPacketBytes) {
            m_iPayloadRoom = m_stCodec.iPacketBytes;
        }
        m_iRate = m_stArg.lSampleRate;
        m_iChannels = m_stArg.lChannels;
        m_iBlockSamples = kAacBlockSamples;
    }
    m_iBlockBytes = m_iBlockSamples * m_iChannels * 2;
    m_iBufferBytes = m_iBlockBytes * AUDIO_CAPTURE_BLOCKS;
    // A block older than the buffer minus two blocks may already be overwritten by the time
    // it is read.
    m_llStallUs = (int64_t)(AUDIO_CAPTURE_BLOCKS - 2) * m_iBlockSamples * 1000000 / m_iRate;
    m_pucPacket.reset(new (std::nothrow) uint8_t[m_stCodec.iPacketBytes]);
    if (m_stCodec.iEncodeBytes > 0) {
        m_pucEncode.reset(new (std::nothrow) uint8_t[m_stCodec.iEncodeBytes]);
    }
    if (m_stCodec.eContent == Content::Aac) {
        m_pucHeld.reset(new (std::nothrow) uint8_t[m_stCodec.iEncodeBytes]);
    }
    if (!m_pucPacket || (m_stCodec.iEncodeBytes > 0 && !m_pucEncode) || (m_stCodec.eContent == Content::Aac && !m_pucHeld)) {
        return false;
    }
    m_pstDevice = m_pstEntry->pfCreateCapture(m_pstEntry->pvCaptureUser);
    if (m_pstDevice == nullptr || m_pstDevice->Open(m_iRate, m_iChannels, m_iBlockBytes, AUDIO_CAPTURE_BLOCKS) != 0) {
        if (m_pstEntry->pfReport != nullptr) {
            m_pstEntry->pfReport("no capture device: the microphone cannot be opened, this session sends no audio");
        }
        return false;
    }
    return true;
}

bool SendLoop::start()
{
    AudioEnParams stParams{};
    stParams.lBitRate = m_stCodec.iBitRate != 0 ? m_stCodec.iBitRate : m_stArg.lBitRate;
    if (m_stCodec.eContent == Content::Aac) {
        stParams.lSampleRate = m_iRate;
        stParams.lChannels = m_iChannels;
        stParams.lObjectType = 2;
        stParams.lStereoMode = m_iChannels == 2 ? 1 : 0;
        stParams.lMode = 0;
    }
    m_pstEncoder = pCreateAudioEncoder(m_stCodec.iEncoderType);
    if (m_pstEncoder == nullptr || m_pstEncoder->Init(&stParams) != 0) {
        return false;
    }
    // The first timestamp is the one the PLAY reply's RTP-Info gives: the session's, which its
    // opener chose at random (RFC 3550 5.1; vAudioSendTsBase).
    m_ulTsBase = m_pstSession->ulLastTs.load();
    if (m_pstDevice->Start() != 0) {
        return false;
    }
    m_llStartUs = m_llLastReadUs = m_pstClock->NowUs();
    return true;
}

Got SendLoop::wait_block(int iWant)
{
    const int iNeed = std::min(std::max(iWant, 1), kWaitBlocksMax) * m_iBlockBytes;
    const int iBytesPerSec = m_iRate * m_iChannels * 2;
    for (;;) {
        if (stopping()) {
            return Got::Stop;
        }
        const int64_t llNow = m_pstClock->NowUs();
        if (llNow - m_llLastReadUs > m_llStallUs) {
            int iPos = 0;
            if (m_pstDevice->GetReadPosition(&iPos) != 0) {
                return Got::Stop;
            }
            m_iOffset = iPos - iPos % m_iBlockBytes;
            const int64_t llIndex = (llNow - m_llStartUs) * m_iRate / ((int64_t)m_iBlockSamples * 1000000);
            if (llIndex > m_llNextIndex) {
                m_llNextIndex = llIndex;
            }
            m_llLastReadUs = llNow;
            m_bOverdue = false;
            return Got::Resync;
        }
        int iPos = 0;
        if (m_pstDevice->GetReadPosition(&iPos) != 0) {
            return Got::Stop;
        }
        const int iAvail = ((iPos - m_iOffset) % m_iBufferBytes + m_iBufferBytes) % m_iBufferBytes;
        if (iAvail >= iNeed || (iAvail >= m_iBlockBytes && m_bOverdue)) {
            m_llLastReadUs = llNow;
            m_bOverdue = false;
            return Got::Block;
        }
        // When the missing bytes will have been captured at the device's rate.
        const int64_t llDue = llNow + ((int64_t)(iNeed - iAvail) * 1000000 + iBytesPerSec - 1) / iBytesPerSec;
        sleep(llNow, llDue);
    }
}

void SendLoop::sleep(int64_t llNow, int64_t llUntilUs)
{
    if (!m_bMbxWake || m_bOverdue) {
        // A device behind its rate (or an injected clock): block by block, in wait slices.
        m_pstDevice->WaitBlock(std::min(llUntilUs, llNow + AUDIO_WAIT_SLICE_US));
        return;
    }
    os_pollfd stFd{m_pstEntry->iMbx, POLLIN, 0};
    const int iRet = os_sock_poll(&stFd, 1, (int)((llUntilUs - llNow + 999) / 1000));
    if (iRet > 0) {
        // A message: "stop" (the flag is looked at next) or a repeated "play"; either is taken
        // so that the next poll sleeps again.
        char acMsg[8];
        while (os_sock_recv(m_pstEntry->iMbx, acMsg, sizeof acMsg, OS_SOCK_DONTWAIT) > 0) {
        }
    } else if (iRet == 0) {
        m_bOverdue = true;   // the blocks should be there now; a device behind its rate is waited on
    } else {
        m_pstDevice->WaitBlock(std::min(llUntilUs, llNow + AUDIO_WAIT_SLICE_US));
    }
}

int SendLoop::read_block(uint8_t *pucOut, int iRoom, int64_t *pllIndex)
{
    const void *pvPcm = m_pstDevice->Lock(m_iOffset, m_iBlockBytes);
    if (pvPcm == nullptr) {
        return AUDIO_ENC_ERR_ARG;
    }
    if (m_stTrace.on()) {
        m_llReadCapUs = m_pstDevice->CapturedUs(m_iOffset);
    }
    const int iRet = m_pstEncoder->Encode(pvPcm, m_iBlockBytes, pucOut, iRoom, nullptr);
    m_pstDevice->Unlock();
    m_iOffset = (m_iOffset + m_iBlockBytes) % m_iBufferBytes;
    *pllIndex = m_llNextIndex++;
    return iRet;
}

void SendLoop::send(const void *pvArg, int64_t llFirstIndex)
{
    if (m_iLen > 0 && !stopping()) {
        const uint32_t ulTs = m_ulTsBase + (uint32_t)(llFirstIndex * m_iBlockSamples);
        rtp_send(m_pstSession, m_pucPacket.get(), m_iLen, m_stCodec.iMarker, ulTs, const_cast<void *>(pvArg));
        if (m_stTrace.on()) {
            m_stTrace.sent(m_pstClock->NowUs());
        }
    }
    m_stTrace.dropped();
    m_iLen = 0;
}

bool SendLoop::packet_bytes()
{
    int64_t llFirst = -1;
    for (int i = 0; i < m_stArg.lFrames; ++i) {
        const Got eGot = wait_block(m_stArg.lFrames - i);
        if (eGot == Got::Stop) {
            return false;
        }
        if (eGot == Got::Resync) {
            break;
        }
        int64_t llIndex = 0;
        const int iBytes = read_block(m_pucPacket.get() + m_iLen, m_stCodec.iPacketBytes - m_iLen, &llIndex);
        if (iBytes > 0) {
            llFirst = llFirst < 0 ? llIndex : llFirst;
            m_iLen += iBytes;
            m_stTrace.block(m_llReadCapUs);
        } else if (iBytes == AUDIO_ENC_ERR_ARG) {
            return false;
        }
    }
    send(nullptr, llFirst);
    return true;
}

bool SendLoop::packet_amr()
{
    rtp_amr_priv *pstList = rtp_amr_create_priv();
    if (pstList == nullptr) {
        return false;
    }
    pstList->ucCmr = 15;   // RFC 4867 4.3.1: no mode request
    bool bGoOn = true;
    int64_t llFirst = -1;
    for (int i = 0; i < m_stArg.lFrames; ++i) {
        const Got eGot = wait_block(m_stArg.lFrames - i);
        if (eGot != Got::Block) {
            bGoOn = eGot == Got::Resync;
            break;
        }
        int64_t llIndex = 0;
        const int iBytes = read_block(m_pucEncode.get(), m_stCodec.iEncodeBytes, &llIndex);
        if (iBytes == AUDIO_ENC_ERR_ARG) {
            bGoOn = false;
            break;
        }
        if (iBytes <= 0) {
            continue;
        }
        if (iAddAmrTocEntry(m_pstSession, pstList, m_pucEncode[0]) != 0 || m_iLen + iBytes - 1 > m_stCodec.iPacketBytes) {
            bGoOn = false;   // a frame the table of contents cannot carry: the stream ends
            m_iLen = 0;
            break;
        }
        llFirst = llFirst < 0 ? llIndex : llFirst;
        memcpy(m_pucPacket.get() + m_iLen, m_pucEncode.get() + 1, (size_t)(iBytes - 1));
        m_iLen += iBytes - 1;
        m_stTrace.block(m_llReadCapUs);
    }
    send(pstList, llFirst);
    rtp_amr_destroy_priv(m_pstSession, pstList);
    return bGoOn;
}

bool SendLoop::packet_aac()
{
    rtp_aac_priv *pstList = rtp_aac_create_priv();
    if (pstList == nullptr) {
        return false;
    }
    int iFrames = 0, iAus = 0;
    int64_t llFirst = -1;
    if (m_iHeld > 0) {
        if (iAddAacAuEntry(m_pstSession, pstList, m_iHeld) != 0) {
            rtp_aac_destroy_priv(m_pstSession, pstList);
            return false;
        }
        memcpy(m_pucPacket.get(), m_pucHeld.get(), (size_t)m_iHeld);
        m_iLen = m_iHeld;
        llFirst = m_llHeldIndex;
        m_stTrace.block(m_llHeldCapUs);
        m_iHeld = 0;
        ++iFrames;
        ++iAus;
    }
    bool bGoOn = true;
    while (iFrames < m_stArg.lFrames) {
        const Got eGot = wait_block(m_stArg.lFrames - iFrames);
        if (eGot != Got::Block) {
            bGoOn = eGot == Got::Resync;
            break;
        }
        int64_t llIndex = 0;
        const int iBytes = read_block(m_pucEncode.get(), m_stCodec.iEncodeBytes, &llIndex);
        ++iFrames;
        if (iBytes == AUDIO_ENC_ERR_ARG) {
            bGoOn = false;
            break;
        }
        if (iBytes <= AUDIO_ENC_ADTS_HEADER) {
            continue;   // the encoder's look-ahead: this block's frame comes later
        }
        const uint8_t *pucAu = m_pucEncode.get() + AUDIO_ENC_ADTS_HEADER;
        const int iAu = iBytes - AUDIO_ENC_ADTS_HEADER;
        bool bLast = false;
        if (m_iPayloadRoom < m_iLen + iAu + 2 * (iAus + 1)) {
            if (iAus > 0) {
                // Does not fit behind the others: it opens the next packet.
                memcpy(m_pucHeld.get(), pucAu, (size_t)iAu);
                m_iHeld = iAu;
                m_llHeldIndex = llIndex;
                m_llHeldCapUs = m_llReadCapUs;
                break;
            }
            bLast = true;   // too large to share a packet: it goes alone (in fragments when larger still)
        }
        if (iAddAacAuEntry(m_pstSession, pstList, iAu) != 0) {
            bGoOn = false;
            m_iLen = 0;
            break;
        }
        memcpy(m_pucPacket.get() + m_iLen, pucAu, (size_t)iAu);
        m_iLen += iAu;
        m_stTrace.block(m_llReadCapUs);
        llFirst = llFirst < 0 ? llIndex : llFirst;
        ++iAus;
        if (bLast) {
            break;
        }
    }
    send(pstList, llFirst);
    rtp_aac_destroy_priv(m_pstSession, pstList);
    return bGoOn;
}

void SendLoop::run()
{
    if (!set_up()) {
        return;
    }
    // The send callback posts "play"; the stopper wakes the wait too. A closed or failed
    // mailbox also ends it, and the stop flag then decides.
    char acMsg[5];
    jt_iCommonMbxRecv(m_pstEntry->iMbx, acMsg, sizeof acMsg);
    if (stopping() || !start()) {
        return;
    }
    bool bGoOn = true;
    while (bGoOn && !stopping()) {
        switch (m_stCodec.eContent) {
        case Content::Bytes: bGoOn = packet_bytes(); break;
        case Content::Amr: bGoOn = packet_amr(); break;
        case Content::Aac: bGoOn = packet_aac(); break;
        }
    }
}

void run_loop(void *pvArg, const CodecSettings &stCodec)
{
    auto *pstArg = static_cast<AudioSendArg *>(pvArg);
    if (pstArg == nullptr) {
        return;
    }
    const AudioSendArg stArg = *pstArg;
    os_free(pstArg);
    if (stArg.pstEntry == nullptr) {
        return;
    }
    SendLoop stLoop(stArg.pstEntry, stCodec, stArg);
    stLoop.run();
}

}  // namespace

void vServerSendLoopUlaw(void *pvArg) { run_loop(pvArg, kUlaw); }
void vServerSendLoopAlaw(void *pvArg) { run_loop(pvArg, kAlaw); }
void vServerSendLoopG726To40(void *pvArg) { run_loop(pvArg, kG726To40); }
void vServerSendLoopG726To32(void *pvArg) { run_loop(pvArg, kG726To32); }
void vServerSendLoopG726To24(void *pvArg) { run_loop(pvArg, kG726To24); }
void vServerSendLoopG726To16(void *pvArg) { run_loop(pvArg, kG726To16); }
void vServerSendLoopAmr(void *pvArg) { run_loop(pvArg, kAmr); }
void vServerSendLoopAac(void *pvArg) { run_loop(pvArg, kAac); }

void vAudioSendTsBase(rtp_session *pstSession)
{
    uint32_t ulBase = 0;
    if (pstSession == nullptr) {
        return;
    }
    if (os_get_entropy(&ulBase, sizeof ulBase) != 0) {
        ulBase = (uint32_t)(os_drand() * 4294967296.0);
    }
    pstSession->ulLastTs.store(ulBase);
}

void vAudioSendStop(AudioSendEntry *pstEntry)
{
    if (pstEntry == nullptr) {
        return;
    }
    pstEntry->bStop.store(true);
    jt_iCommonMbxSend(pstEntry->iMbx, "stop", 5);
}

int iAddAacAuEntry(rtp_session *pstSession, void *pvList, int iSize)
{
    const rtp_aac_au stAu = {iSize, 0};
    return rtp_aac_set_priv_detail(pstSession, static_cast<rtp_aac_priv *>(pvList), &stAu);
}

int iAddAmrTocEntry(rtp_session *pstSession, void *pvList, uint8_t ucHeader)
{
    auto *pstList = static_cast<rtp_amr_priv *>(pvList);
    const int iFt = (ucHeader >> 3) & 0x0F;
    if (pstList == nullptr || iFt > 8) {
        return -1;
    }
    auto *pstPrev = pstList->stEntries.first != nullptr ? (rtp_amr_toc_entry *)pstList->stEntries.last : nullptr;
    const rtp_amr_toc stToc = {(uint8_t)((iFt << 3) | (ucHeader & 0x04)), 0};
    if (rtp_amr_set_priv_detail(pstSession, pstList, &stToc) != 0) {
        return -1;
    }
    if (pstPrev != nullptr) {
        pstPrev->stToc.ucToc |= 0x80;   // more frames follow
    }
    return 0;
}
