// X property messaging with the display program, in the manner of the Tk
// send mechanism: names registered in "InterpRegistry" on the root window,
// each registered window's name in its "TK_APPLICATION", and command records
// appended to the destination window's "Comm" property.
#pragma once

#include <X11/Xlib.h>

// Atoms of "Comm", "InterpRegistry" and "TK_APPLICATION".
extern Atom commProperty;
extern Atom registryProperty;
extern Atom appNameProperty;
extern int SendSerial;       // serial of the last record sent
extern Window myWindow;      // window last registered by Setup_X_Comm
extern int XSend_Error;      // set by XSend_Handler, cleared by each send
extern const char *SendXmirel_defname; // "default_xmirel_client"

// A sender's connection, from OpenXmirel to CloseXmirel; owns its strings.
struct XmirelConnection {
    Display *display;
    Window window;      // own window, 1 x 1, never mapped
    Window dest_window; // destination's window, from the registry
    char *name;         // own registered name
    char *dest_name;    // destination's name
};

// Working copy of the registry between RegOpen and RegClose.
struct NameRegistry {
    Display *display;
    int locked;     // the server is grabbed
    int modified;
    int propLength; // bytes of property, counting the final NUL
    char *property;
    int allocedByX; // property came from XGetWindowProperty (release with XFree)
    int truncated;  // the server held more than was read: never written back
};

// Receives each command that Read_X_Comm takes.
using XmirelCommCallback = void (*)(char *name, Window w, int serial, int type, char *msg);

// Connection level.
XmirelConnection *OpenXmirel(const char *display_name, const char *dest_name,
                             const char *own_name);
void CloseXmirel(XmirelConnection *c);
int SendXmirelNoReply(const char *display_name, const char *dest_name, XmirelConnection *c,
                      const char *text);
// The reply is a malloc'ed copy that the caller frees.
char *SendXmirelReply(const char *display_name, const char *dest_name, XmirelConnection *c,
                      const char *text, unsigned polls);
char *StripReturn(char *text);

// Name and record level. Setup_X_Comm returns name itself, or a new name
// that stays valid until the next Setup_X_Comm.
const char *Setup_X_Comm(const char *name, Display *d, Window w);
Window Get_X_Comm_Win(Display *d, const char *name);
void Close_X_Comm(Display *d, const char *name);
int Send_X_Msg(Display *d, const char *dest_name, Window dest_w, int type, const char *msg,
               int len);
int Send_X_Reply(Display *d, const char *dest_name, Window dest_w, int serial, const char *text,
                 int len);
// A malloc'ed copy of the reply text, or NULL.
char *Read_X_Reply(Display *d, Window w, XEvent *event, int serial);
int Read_X_Comm(Display *d, Window w, XEvent *event, int raw, char *buffer, int size,
                XmirelCommCallback callback);
void UpdateCommWindow(Display *d, Window w, const char *name);

NameRegistry *RegOpen(Display *d, int lock);
Window RegFindName(NameRegistry *r, const char *name);
int RegDeleteName(NameRegistry *r, const char *name);
void RegAddName(NameRegistry *r, const char *name, Window w);
void RegClose(NameRegistry *r);

int ValidateName(Display *d, const char *name, Window w);
// *words is a malloc'ed array (free it) of pointers into text.
int SplitList(char *text, int *count, char ***words);
void AppendProp(Display *d, Window w, Atom property, const char *data, int len);

int XSend_Handler(Display *d, XErrorEvent *error);
int XSend_Update_Handler(Display *d, XErrorEvent *error);
void Usleep(int microseconds);
void print_prop(const char *prop, int len);
void print_data(const char *data, int len);
