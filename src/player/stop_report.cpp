// The SIGUSR1 stop report. Until the X messaging is built this only ends the
// process, as the report does when there is nobody to tell.
#include <cstdlib>

#include "player/playback.h"

void stop_linux_da_mirel(int)
{
    std::exit(0);
}
