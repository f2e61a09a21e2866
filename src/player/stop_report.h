// The stop report: when the display program stops a playback with SIGUSR1,
// vocast tells it the frame at which sound stopped and ends.
#pragma once

// The report's position: the skip plus the frames actually played. The
// driver counts da_location as the skip plus the frames handed to the
// device (sent of them in this playback) and played of those have sounded.
// Never below the skip, never past da_location.
int stop_position(int da_location, int sent, int played);

// With left frames not yet handed to the device, sends "set da_location %d\n"
// with position to the application dest_name on display_name (NULL: the
// default display) and waits 20 ms for it to reach the server; with none
// left nothing is sent. Returns 1 when a report was sent.
int send_stop_report(int sig, int position, int left, const char *display_name,
                     const char *dest_name);
