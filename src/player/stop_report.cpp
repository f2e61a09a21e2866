#include "player/stop_report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "player/xsend.h"
#include "zuna/host.h"

int stop_position(int da_location, int sent, int played)
{
    // A queue estimate that runs ahead or behind never moves the report
    // outside this playback's frames.
    played = std::clamp(played, 0, std::max(sent, 0));
    return da_location - std::max(sent, 0) + played;
}

int send_stop_report(int sig, int position, int left, const char *display_name,
                     const char *dest_name)
{
    if (debug_level)
        std::fprintf(stderr, "Caught a signal (%d); number_left:%d\n", sig, left);
    if (left <= 0)
        return 0;
    char text[200];
    std::snprintf(text, sizeof text, "set da_location %d\n", position);
    const int sent = SendXmirelNoReply(display_name, dest_name, nullptr, text);
    // The message must reach the server before the process ends.
    usleep(20000);
    return sent;
}
