// The host-program globals, as a program linking the libraries defines them.
#include "zuna/host.h"

int debug_level = 0;
int w_verbose = 0;
int max_buff_bytes = 2000000;
