// Relay, reply header scan: finds the Content-Length of a reply passing through the relay
// so that its body is passed on whole and not scanned for frames. Pure function; any thread.
#pragma once

// 1 for the empty line ("\r\n" or "\n"); otherwise 0, and when the header's name is
// Content-Length (any case) its decimal value goes to *plBody (negative or absent: 0).
int rtspi_client_header_parse(const char *pcLine, int iLen, long *plBody);
