// The state the listings shared with the analysis read (vdq_state.h):
// the catalogue handle they look their own texts up in, and whether the
// queue daemons were asked (-x).
#include "commands/vdq/vdq_state.h"

nl_catd catd = reinterpret_cast<nl_catd>(-1);
int schedd_query = 0;
