// STAND-IN for the codec interface calls the server's start-up and shut-down make (library
// start and end, closing one recorded encoder) until the codec interface library is linked;
// these declarations then come from its headers and this file pair is removed.
#pragma once

// Starts the codec library for an encoder user; 0 (the stand-in has nothing to start).
int jt_enc_init(void);
// Ends the codec library; 0.
int jt_enc_exit(void);
// Closes one encoder session by codec number, counted in gulEncCloseStart/End; a negative
// codec or id prints an [ERR] line and closes nothing. The stand-in has no encoder to close.
void jt_vServerEncoderClose(int iCodec, int iEncoderId);
