// The SIGUSR1 stop: the driver's block loop calls this once the signal has
// been caught; it reports where sound stopped and ends the process at once,
// without draining, so queued sound is cut off and no further file plays.
#include <cstdlib>

#include "player/playback.h"
#include "player/player_host.h"
#include "player/stop_report.h"

void stop_linux_da_mirel(int sig)
{
    da_location = stop_position(da_location, playback::samps_sent, linux_samps_sent());
    int left = playback::maxsamps - playback::samps_sent;
    send_stop_report(sig, da_location, left, display_name, mirel_name);
    std::exit(0);
}
