// Builders of metadata payloads and e-zoom words as the camera writes them (little-endian
// fields), for the parser, composition and layer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace intellitest {

struct Bytes {
    std::vector<uint8_t> v;
    Bytes &u32(uint32_t ul)
    {
        for (int i = 0; i < 4; ++i) {
            v.push_back(static_cast<uint8_t>(ul >> (8 * i)));
        }
        return *this;
    }
    Bytes &u16(uint32_t us)
    {
        v.push_back(static_cast<uint8_t>(us));
        v.push_back(static_cast<uint8_t>(us >> 8));
        return *this;
    }
    Bytes &zeros(size_t n)
    {
        v.insert(v.end(), n, 0);
        return *this;
    }
    int len() const { return static_cast<int>(v.size()); }
    const uint8_t *data() const { return v.data(); }
};

// One 28-byte face record.
inline void face(Bytes &b, uint32_t ulId, int l, int t, int r, int bo)
{
    b.u16(1).u16(0).u32(ulId).u16(l).u16(t).u16(r).u16(bo);
    b.v.push_back(90);
    b.v.push_back(7);
    b.u16(3).zeros(8);
}

inline Bytes fd_payload(int iFaces, uint32_t ulMask = 1)
{
    Bytes b;
    b.u32(5).u32(ulMask).u32(static_cast<uint32_t>(iFaces));
    for (int i = 0; i < iFaces; ++i) {
        face(b, static_cast<uint32_t>(i + 1), 10 * i, 5 * i, 10 * i + 9, 5 * i + 4);
    }
    return b;
}

// One 40-byte object record.
inline void object(Bytes &b, uint32_t ulId, int iKind = 3, int l = 1, int t = 2, int r = 3, int bo = 4, int mx = 0,
                   int my = 0, uint32_t ulA = 0, uint32_t ulB = 0, int iValue = 0)
{
    b.u16(static_cast<uint32_t>(iKind)).u16(static_cast<uint32_t>(iValue)).u32(ulId);
    b.u16(l).u16(t).u16(r).u16(bo).u16(static_cast<uint32_t>(mx)).u16(static_cast<uint32_t>(my));
    b.u32(0xAAAAAAAAu).u32(ulA).u32(ulB).zeros(8);
}

struct List {
    uint32_t ulKind;
    std::vector<uint32_t> vecIds;
};

inline Bytes od_list(const std::vector<uint32_t> &vecIds, const std::vector<List> &vecLists = {}, uint32_t ulMask = 0)
{
    Bytes b;
    b.u32(3).u32(ulMask).u32(static_cast<uint32_t>(vecIds.size())).u32(static_cast<uint32_t>(vecLists.size()));
    for (uint32_t ul : vecIds) {
        object(b, ul);
    }
    for (const List &l : vecLists) {
        b.u32(l.ulKind).u32(static_cast<uint32_t>(l.vecIds.size()));
        for (uint32_t ul : l.vecIds) {
            b.u32(ul);
        }
    }
    return b;
}

// A mask payload with its size in the header (the SDP gave a raw size of 0).
inline Bytes od_mask(int iWidth, int iHeight, const std::vector<uint8_t> &vecData, uint32_t ulH1 = 1, uint32_t ulH2 = 1)
{
    Bytes b;
    b.u32(19).u32(ulH1).u32(ulH2).u16(static_cast<uint32_t>(iWidth)).u16(static_cast<uint32_t>(iHeight));
    b.u32(static_cast<uint32_t>(vecData.size()));
    b.v.insert(b.v.end(), vecData.begin(), vecData.end());
    return b;
}

// Sets cell (c, r) to value v in two bit planes of a width x height mask.
inline void mask_set(std::vector<uint8_t> &vec, int iWidth, int iHeight, int c, int r, int v)
{
    const size_t ulRow = 4 * ((static_cast<size_t>(iWidth) + 31) / 32);
    const size_t ulPlane = ulRow * static_cast<size_t>(iHeight);
    if (vec.size() < 2 * ulPlane) {
        vec.resize(2 * ulPlane);
    }
    const size_t ulAt = static_cast<size_t>(r) * ulRow + static_cast<size_t>(c) / 8;
    if (v & 1) {
        vec[ulAt] |= static_cast<uint8_t>(1u << (c % 8));
    }
    if (v & 2) {
        vec[ulPlane + ulAt] |= static_cast<uint8_t>(1u << (c % 8));
    }
}

inline Bytes ta_payload(uint32_t ulA1, uint32_t ulA2)
{
    Bytes b;
    b.u32(4).u32(ulA1).u32(ulA2);
    return b;
}

// The eight e-zoom words as they arrive (each word's bytes little-endian in memory).
inline std::vector<uint32_t> ezoom_words(int32_t lX, int32_t lY, uint32_t ulRatio, uint32_t ulW, uint32_t ulH,
                                         uint32_t ulFlags, int iWords = 8)
{
    Bytes b;
    b.u32(static_cast<uint32_t>(lX)).u32(static_cast<uint32_t>(lY)).u32(ulRatio).u32(0).u32(0).u32(ulW).u32(ulH).u32(ulFlags);
    std::vector<uint32_t> vec(8);
    memcpy(vec.data(), b.data(), 32);
    vec.resize(static_cast<size_t>(iWords));
    return vec;
}

}   // namespace intellitest
