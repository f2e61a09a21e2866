// Records through which a display program shows Signals: display objects
// that hold several Signals, views of one Signal, their return records and
// the parameters of a spectrogram. Fields the library does not name belong
// to the display program.
#pragma once

#include "signal/signal.h"

// What a Signal's owner points to; its list of Signals goes on through each
// Signal's next.
struct DisplayObject {
    void *display;       // the display program's
    Signal *signals;     // first Signal of the list
};

// Filled by the display program; owns its three arrays.
struct SpectrogramParams {
    double *window;
    double *weights;
    int *levels;
};

// Owns its eight arrays, each null or from malloc.
struct RetRecord {
    void *arrays[8];
};

// What a View may carry for the display program; released with the View
// when its attachment flag is 1.
struct ViewAttachment {
    void *handle;        // handed to the View's release function
};

// One display view of a Signal. C below is the trace count, D the Signal's
// dim. "owned" arrays are made by new_view and released by free_view.
struct View {
    int word;                    // the caller's word
    Signal *sig;
    View *next;
    double start;                // the Signal's buffer start
    double low_freq;
    double high_freq;
    double shared_start;         // shared among the views of one display object
    double shared_low_freq;
    double shared_range[4];      // shared time range
    int *offset;                 // owned, one int
    int *ints_a;                 // owned, C
    int *ints_b;                 // owned, C
    double *time_scale;          // owned, one double
    double *doubles_a;           // owned, C
    double *doubles_b;           // owned, C
    double *doubles_c;           // owned, C
    double *doubles_d;           // owned, C
    double *maxima;              // owned, C
    double *minima;              // owned, C
    double double_e;
    double double_f;
    double double_g;
    int trace_count;             // C
    int ints9[9];
    int *ints_c;                 // owned, C
    int *ints_d;                 // owned, C
    int *ints_e;                 // owned, C
    int *ints_f;                 // owned, C
    int *index;                  // owned, C
    int *ints_g;                 // owned, C
    int *ints_h;                 // owned, C
    RetRecord **rets;            // owned, D entries, each null or owned
    int ints4[4];
    int shared_ints[3];
    int int_h;
    int further_int;             // the display program's
    int extent;
    int int_200;
    void *words[19];             // words[3] is owned when set
    ViewAttachment *attached;    // owned when attachment_flag is 1
    int attachment_flag;
    void (*release)(void *handle);
    int ret_count;               // entries of rets (D)
};

View *new_view(Signal *s, int word);
View *free_view(View *v);
RetRecord *free_ret(RetRecord *r);
SpectrogramParams *free_spectrogram(SpectrogramParams *p);
int unlink_view(View *v, View **head);
int unlink_signal(Signal *s);
