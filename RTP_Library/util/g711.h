// ITU-T G.711 companding: 16-bit linear PCM to and from mu-law and A-law code words, by
// segment search and by lookup table. The tables are built once on first use (thread-safe);
// no other state.
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t g711_linear_to_ulaw(int16_t sPcm);
int16_t g711_ulaw_to_linear(uint8_t ucCode);
uint8_t g711_linear_to_alaw(int16_t sPcm);
int16_t g711_alaw_to_linear(uint8_t ucCode);

// Encodes ulCount samples through a 64 KiB table per law (one load per sample).
void g711_encode_ulaw(const int16_t *psPcm, size_t ulCount, uint8_t *pucOut);
void g711_encode_alaw(const int16_t *psPcm, size_t ulCount, uint8_t *pucOut);
