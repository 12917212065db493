// Pre-encoded H.264 source of the codec stand-in: an Annex B file read once at open, split into
// access units that are handed out in order, looping to the start at the end, in the same
// records as the x264 engine's (4-byte start codes, NAL words of at most kMaxNal units, IDR
// flag). Chosen by TQ7_H264_FILE when the real back end opens an H.264 encoder, so a benchmark
// can serve the same bytes as another server without paying for our encoder.
// One source per encoder instance; the caller serialises calls on it.
#pragma once
#include <string>
#include <vector>

#include "eng_h264.h"

namespace tq7 {

struct H264File;

// Reads and splits the file. An access unit starts at an access unit delimiter, at an SPS, PPS
// or SEI after a slice, or at a slice with first_mb_in_slice 0 after a slice; delimiters are not
// kept (the camera's stream has none). Null when the file cannot be read (errno from the read),
// or is refused (errno EINVAL): no access unit, an access unit without a slice or with more
// than kMaxNal units, no SPS/PPS, or an SPS whose picture size is not iWidth x iHeight. On
// null, *psErr is one line naming the file.
H264File* h264_file_open(const char* pcPath, int iWidth, int iHeight, std::string* psErr);
// Closes; accepts null.
void h264_file_close(H264File* p);
// The file's first SPS then its first PPS, each behind 00 00 00 01.
void h264_file_header(const H264File* p, std::vector<uint8_t>* pvOut);
// Number of access units in the file.
size_t h264_file_count(const H264File* p);
// The next access unit, the source's own (unchanged until it closes); after the last comes the
// first again.
const H264Au& h264_file_next(H264File* p);

}  // namespace tq7
