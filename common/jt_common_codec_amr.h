// AMR frame lists with the values the programs use (CMR 15, no interleaving), and the check of an
// AMR media's fmtp parameters. No state; the lists belong to the caller's sending or receiving
// thread.
#pragma once
#include "rtp.h"
#include "rtp_codec_amr.h"

// A new frame list with CMR 15 (no mode request) and no interleaving; NULL with an [ERR] line on
// a NULL session or no memory.
void *jt_pvCommonCodecAmrCreateFrameMng(rtp_session *pstSession);   // an rtp_amr_priv
// Frees the list; an [ERR] line and nothing else when either argument is NULL.
void jt_vCommonCodecAmrDestroyFrameMng(rtp_session *pstSession, void *pvList);
// 0 when an AMR media's fmtp parameters (the text after "a=fmtp:<pt> ", NULL when the media has
// none) select the octet-aligned form this library carries: octet-align=1, without CRCs,
// interleaving or robust sorting. -1 otherwise (RFC 4867 8.1: without octet-align=1 the payload
// is bandwidth-efficient, which this library does not parse).
int jt_iCommonCodecAmrCheckFmtp(const char *pcFmtp);
