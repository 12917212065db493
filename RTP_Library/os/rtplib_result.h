// Result codes of the streaming protocol library. Every library function returns 0 or a
// positive count for success and one of these negative values for failure.
#pragma once

enum rtplib_result {
    RTPLIB_OK = 0,
    RTPLIB_ERR = -1,            // general failure
    RTPLIB_ENOMEM = -2,         // no memory
    RTPLIB_ESHORTBUF = -3,      // caller's buffer too small
    RTPLIB_ENOMARKER = -4,      // last packet of a frame without marker
    RTPLIB_ENOSEND = -5,        // nothing could be sent, or a cached quantisation table missing
    RTPLIB_ENOTNEXT = -6,       // frame does not follow the last delivered one
    RTPLIB_ESEQGAP = -7,        // sequence gap inside a frame
    RTPLIB_EPAYLOAD = -8,       // payload consistency failure
    RTPLIB_ETOOSHORT = -9,      // frame shorter than the format's minimum
    RTPLIB_EINCOMPLETE = -10,   // incomplete or malformed frame, or headers larger than the maximum packet
    RTPLIB_EEXTROOM = -11,      // extension room too small
    RTPLIB_ENOSSRC = -101,      // no such SSRC
    RTPLIB_ENOFRAME = -102,     // no frame
    RTPLIB_ENOFUNC = -103,      // no operation in the payload-format table
    RTPLIB_ENOTREADY = -104,    // play time only estimated (no sender report yet)
    RTPLIB_EINVAL = -105,       // bad argument
};
