// Text splitters used by every parser. They work in place on the caller's text.
#pragma once

// Splits text at the delimiter into at most *piCount fields (see the module for the exact
// rules on quotes, CR LF and the unsplit rest). Returns a pointer into the text.
char *split_field(char **ppcFields, int *piCount, char cDelim, char *pcText, int iLen);
// Length of the first line including its terminator, -1 when none within iLen.
// Mode 0: CR LF, 1: LF, 2: CR.
int get_line_len(const char *pcText, int iLen, int iMode);
// Removes every cChar from the first *piLen characters; NUL at the new end; new length stored.
void delete_char(char *pcText, int *piLen, char cChar);
