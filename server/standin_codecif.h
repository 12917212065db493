// STAND-IN for the analytics family of the codec interface (FD, OD, TA detectors) until it is
// linked into the codec interface library: queries and opens fail, closes succeed. The encoder
// access of the id tables calls these three in place of jt_enc_fd_*, jt_enc_od_*, jt_enc_ta_*;
// this file pair goes when those exist.
#pragma once

struct ServerEncoderPara;

// -1: no detector instance is open.
int standin_vuza_get_para(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara);
// -1 with an [ERR] line: detectors cannot be opened yet.
int standin_vuza_open(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara);
// 0: nothing was opened.
int standin_vuza_close(int iCodec, int iId);
