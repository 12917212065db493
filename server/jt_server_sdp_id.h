// SDP id/version manager: gives every viewer of one multicast URL the same o= session id and
// version; unicast DESCRIBEs get the time of day. Threads: the engine's task only.
#pragma once

#include "wrapper_sys.h"

// SDP id/version manager. Create: 0, -1 (no memory).
int jt_iServerSdpIdVerMngCreate(void);
// Session id and version for a DESCRIBE of pcUrl: unicast gives the time of day; multicast
// gives the id and version of the URL's node (one more user) or keeps a new node with the
// time of day. 0; -1 on a null argument, no memory or a manager not created.
int jt_iServerSdpIdVerMngSet(const char *pcUrl, uint8_t ucMulticast, long *plSessionId, long *plVersion);
// One user of the URL's node less; the node goes with its last user. Unknown URLs: nothing.
void jt_vServerSdpIdVeMngRel(const char *pcUrl);
// Frees every node and the manager. Safe when not created.
void jt_vServerSdpIdVerMngDestroy(void);
// Time of day used by the manager (tests give a fixed clock); null restores os_gettimeofday.
void jt_vServerSdpClockSet(int (*pfClock)(os_timeval *pstTv));
