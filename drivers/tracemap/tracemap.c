/* tracemap: the memory-map driver of framemap.c built under a second module name, for a second
 * region (the debug trace region) beside framemap's. */
#include "framemap.c"
