// Globals that vocast's own sources define for the player's modules.
#pragma once

extern char *display_name;  // X display of the display program; null: the default
extern char *mirel_name;    // name the display program is registered under
extern int da_location;     // frame position of playback in the file
