// The page's param rules and the reading of the audio server's params into ServerParam. A param
// arrives as text; an integer param of 1 to 11 characters is read as a signed 32-bit decimal, a
// text param of 1 to limit - 1 characters is copied. The state is VIEWER_PARAM_GIVEN, _ABSENT
// (empty or not a number) or _TOO_LONG (the value stays zero). No state: any thread.
#pragma once

#include <cstdint>

#include "viewer_param.h"

#define PARAM_INT_TEXT_MAX 11   // characters of an integer param

// The integer rule: the state; *plValue the number when given, else 0. A null text is absent.
int32_t lParamIntRule(const char *pcText, int32_t *plValue);
// The text rule into pcField (2 * iLimit bytes, zero-filled by the caller): the state.
int32_t lParamTextRule(const char *pcText, char *pcField, int iLimit);

// One field of a record by its rule: with iLimit > 0 the text rule into the field at pvValue
// (as lParamTextRule), else the integer rule into the int32_t at pvValue; the state is written
// to the int32_t at pvState. A null text is absent.
void vParamFieldRead(const char *pcText, void *pvValue, void *pvState, int iLimit);

// Looks a param up by name: its text, or null when the page does not give it.
typedef const char *(*ParamLookup)(const char *pcName, void *pvUser);

// Zeroes *pstParam and reads every server param by its rule; iMessageBoxLevel becomes 0 with
// state 1 when it was not given.
void vServerParamRead(ServerParam *pstParam, ParamLookup pfLookup, void *pvUser);
