// Audio engines of the codec stand-in: encoders (AAC over libavcodec, AMR-NB over
// opencore-amrnb, G.711 by table, G.726 over spandsp with RFC 3551 packing) and the matching
// decoders to 16-bit PCM. One engine per instance; the caller serialises calls on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tq7 {

enum class AudioCodec { Aac, Amr, Alaw, Ulaw, G726 };

struct AudioSettings {
    AudioCodec eCodec = AudioCodec::Ulaw;
    int iRate = 8000;        // samples per second (AAC 8000, 16000 or 48000; others 8000)
    int iChannels = 1;
    uint32_t ulBitrate = 0;  // AAC bit/s; AMR bit/s or mode 0..7; G.726 16000..40000 or 2..5 bits
};

struct AudioEnc;

// Null when the codec library refuses the settings.
AudioEnc* audio_enc_open(const AudioSettings& stSet);
void audio_enc_close(AudioEnc* p);
// Samples per frame: AAC 1024, AMR 160 (20 ms), G.711 and G.726 80 (10 ms at 8 kHz).
int audio_enc_frame_samples(const AudioEnc* p);
// AAC: the AudioSpecificConfig; empty for the others.
const std::vector<uint8_t>& audio_enc_config(const AudioEnc* p);
// Encodes one frame of audio_enc_frame_samples() samples, appending the frame to *pvOut
// (AAC: one raw access unit; AMR: storage format with its header byte). -1 on failure.
int audio_enc_encode(AudioEnc* p, const int16_t* psPcm, std::vector<uint8_t>* pvOut);

struct AudioDec;

AudioDec* audio_dec_open(const AudioSettings& stSet);
void audio_dec_close(AudioDec* p);
// Decodes one unit (AAC access unit, AMR storage frames, G.711 or G.726 bytes), appending
// PCM to *pvPcm. -1 on a unit the decoder rejects.
int audio_dec_decode(AudioDec* p, const uint8_t* pData, size_t ulLen, std::vector<int16_t>* pvPcm);

// AMR-NB speech bytes (without the header byte) of frame type 0..15; -1 when invalid.
int amr_frame_bytes(int iFrameType);

}  // namespace tq7
