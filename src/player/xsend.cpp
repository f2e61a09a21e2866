/*
 * Passes text commands and replies between X clients by appending records to the "Comm" property
 * of the receiver's window. Clients register a name for their window in a root window property,
 * where senders look it up. Setup_X_Comm must run before a command that wants an answer, because
 * it sets myWindow, the return address in the record. Receivers react to PropertyNotify and remove
 * the property as they read it. The connection functions at the end bundle these steps, polling
 * for the reply whose serial equals SendSerial.
 */
#include "player/xsend.h"

#include <X11/Xatom.h>
#include <sys/select.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/qrv_assert.h"
#include "player/xmirel_records.h"
#include "zuna/host.h"

Atom commProperty = 0;
Atom registryProperty = 0;
Atom appNameProperty = 0;
// Raised by one for each record sent, commands and replies alike; SendXmirelReply uses it to
// recognise the answer to its own command.
int SendSerial = 0;
// Window given to the last Setup_X_Comm call; Send_X_Msg puts it into commands that want a reply.
Window myWindow = 0;
// Set by XSend_Handler and cleared at the start of each send, which derives its result from it.
int XSend_Error = 0;
const char *SendXmirel_defname = "default_xmirel_client";

namespace {

// Longest property read, in 32-bit units.
constexpr long MaxPropUnits = 100000;

void diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void diag(const char *fmt, ...)
{
    if (!debug_level)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void diag_bytes(std::string_view bytes)
{
    if (debug_level)
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

unsigned long hex_of(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Every entry point interns the atoms for the display it is given: one may
// come before Setup_X_Comm (a request with atom 0 would end the process
// through Xlib's default error handler), or the display may be another
// server than the last one.
void intern_atoms(Display *d)
{
    commProperty = XInternAtom(d, "Comm", False);
    registryProperty = XInternAtom(d, "InterpRegistry", False);
    appNameProperty = XInternAtom(d, "TK_APPLICATION", False);
}

// A property of type STRING and format 8, taken whole from w (and deleted
// when del is set, even when it was longer than one read).
struct TakenProp {
    bool ok = false;
    std::string bytes;
};

// On a type mismatch Xlib returns no data and keeps the property, but reports its size in after.
// With del set, the explicit delete below thus also clears a non-empty property of the wrong type,
// which would make later appends fail. A missing property leaves ok false; an empty one sets it.
TakenProp take_prop(Display *d, Window w, Atom prop, bool del)
{
    TakenProp out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    // The length argument counts 32-bit units, so one read covers up to 400000 bytes.
    const int st = XGetWindowProperty(d, w, prop, 0, MaxPropUnits, del ? True : False, XA_STRING,
                                      &type, &format, &n, &after, &data);
    if (st == Success && type == XA_STRING && format == 8) {
        out.ok = true;
        if (data)
            out.bytes.assign(reinterpret_cast<char *>(data), n);
    }
    if (data)
        XFree(data);
    // The server deletes only a property read to its end.
    if (st == Success && del && after != 0)
        XDeleteProperty(d, w, prop);
    return out;
}

// Xlib's buffers and malloc's need different release calls; allocedByX tells which kind the
// current text is. Clearing the pointer makes a second call do nothing.
void release_text(NameRegistry *r)
{
    if (!r->property)
        return;
    if (r->allocedByX)
        XFree(r->property);
    else
        std::free(r->property);
    r->property = nullptr;
}

std::string_view reg_text(const NameRegistry *r)
{
    return r->property ? std::string_view(r->property, static_cast<size_t>(r->propLength))
                       : std::string_view();
}

// Looks name up in a registry read without a grab.
Window lookup(Display *d, const char *name)
{
    NameRegistry *r = RegOpen(d, 0);
    const Window w = RegFindName(r, name);
    RegClose(r);
    return w;
}

void check_event_args(Display *d, Window w, XEvent *event)
{
    qrv_assert(d != nullptr, "Read_X_Comm: display is NULL");
    qrv_assert(w != 0, "Read_X_Comm: window is NULL");
    qrv_assert(event != nullptr, "Read_X_Comm: xevent is NULL");
}

// Taking the property makes the server send a PropertyNotify with state PropertyDelete; the state
// test keeps a reader from treating its own removal as a new message. intern_atoms must have run
// first, or commProperty would not match.
bool is_new_comm(const XEvent *event)
{
    return event->type == PropertyNotify && event->xproperty.atom == commProperty &&
           event->xproperty.state == PropertyNewValue;
}

void show_record(const char *what, const std::string &rec)
{
    diag("%s: message length %d content:\n", what, static_cast<int>(rec.size()));
    diag_bytes(xmirel::show_nulls(rec));
    diag("\nEnd of message\n");
}

char *copy_text(const char *text)
{
    return text ? strdup(text) : nullptr;
}

} // namespace

// Stands in for Xlib's default handler, which would end the process, around requests that may hit
// a window already gone. Xlib ignores the return value, so the failure is passed on through
// XSend_Error.
int XSend_Handler(Display *d, XErrorEvent *error)
{
    if (debug_level) {
        char text[80];
        XGetErrorText(d, error->error_code, text, sizeof text);
        std::fprintf(stderr, "XSend_Handler called\n");
        std::fprintf(stderr, "Error code %s\n", text);
    }
    XSend_Error = 1;
    return 0;
}

int XSend_Update_Handler(Display *d, XErrorEvent *error)
{
    std::fprintf(stderr, "Unexpected X error in UpdateCommWindow, ignored.\n");
    std::fprintf(stderr, "Cound not update Comm window property\n");
    if (debug_level) {
        char text[80];
        XGetErrorText(d, error->error_code, text, sizeof text);
        std::fprintf(stderr, "Error code %s\n", text);
    }
    return 0;
}

void Usleep(int microseconds)
{
    if (microseconds <= 0)
        return;
    timeval tv;
    tv.tv_sec = microseconds / 1000000;
    tv.tv_usec = microseconds % 1000000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

void print_prop(const char *prop, int len)
{
    if (!debug_level || !prop || len <= 0)
        return;
    for (const xmirel::RegistryEntry &e :
         xmirel::registry_entries(std::string_view(prop, static_cast<size_t>(len)))) {
        diag_bytes(e.bytes);
        diag("\n");
    }
}

void print_data(const char *data, int len)
{
    if (!debug_level)
        return;
    diag("print_data: len: %d\n", len);
    if (data && len > 0)
        diag_bytes(xmirel::show_nulls(std::string_view(data, static_cast<size_t>(len))));
    diag(":end:\n");
}

// Cuts text in place with strtok_r. The words point into text and only the array is allocated, so
// the caller frees the array alone and keeps text alive meanwhile. On a 0 return, count and words
// are untouched.
int SplitList(char *text, int *count, char ***words)
{
    if (!text)
        return 0;
    std::vector<char *> found;
    char *save = nullptr;
    for (char *t = strtok_r(text, "", &save); t; t = strtok_r(nullptr, "", &save)) {
        diag("Split: %s\n", t);
        found.push_back(t);
    }
    char **out = static_cast<char **>(std::malloc((found.size() + 1) * sizeof(char *)));
    if (!out)
        return 0;
    for (size_t i = 0; i < found.size(); ++i)
        out[i] = found[i];
    out[found.size()] = nullptr;
    *count = static_cast<int>(found.size());
    *words = out;
    return 1;
}

// Gives a pointer into text, not a new string: "returned 5" yields "5", and a bare "returned"
// yields the empty string at its end.
char *StripReturn(char *text)
{
    if (!text || std::strncmp(text, "returned", 8) != 0)
        return text;
    // The word and the one character after it, when there is one.
    return text[8] ? text + 9 : text + 8;
}

// The result must be ended with RegClose, which also releases the grab. With lock set the server
// is grabbed before the read, so no other client can change the registry until then. A non-zero
// debug_level skips the grab.
NameRegistry *RegOpen(Display *d, int lock)
{
    qrv_assert(d != nullptr, "RegOpen: display is NULL");
    intern_atoms(d);
    auto *r = static_cast<NameRegistry *>(std::calloc(1, sizeof(NameRegistry)));
    if (!r)
        qrv_assert_fail("RegOpen: out of memory");
    r->display = d;
    r->allocedByX = 1;
    if (lock && debug_level == 0) {
        XGrabServer(d);
        r->locked = 1;
    }

    // The root of screen 0 is used whatever the client's own screen, so a display has one
    // registry.
    const Window root = RootWindow(d, 0);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    const int st = XGetWindowProperty(d, root, registryProperty, 0, MaxPropUnits, False, XA_STRING,
                                      &type, &format, &n, &after, &data);
    if (st == Success && type == None) {
        if (data)
            XFree(data);
    } else if (st != Success || type != XA_STRING || format != 8) {
        if (data)
            XFree(data);
        XDeleteProperty(d, root, registryProperty);
    } else {
        r->property = reinterpret_cast<char *>(data);
        // An unterminated text of 6 bytes, "1a foo", ends up with propLength 7, so a write-back
        // also stores the missing NUL.
        r->propLength = static_cast<int>(n);
        // Xlib ends the data with a NUL of its own.
        if (n > 0 && data[n - 1] != '\0')
            r->propLength++;
        r->truncated = after != 0;
    }

    diag("RegOpen: Property:\n");
    print_prop(r->property, r->propLength);
    diag("\n");
    return r;
}

Window RegFindName(NameRegistry *r, const char *name)
{
    return xmirel::registry_find(reg_text(r), name);
}

int RegDeleteName(NameRegistry *r, const char *name)
{
    if (!xmirel::registry_delete(r->property, &r->propLength, name))
        return 0;
    r->modified = 1;
    return 1;
}

void RegAddName(NameRegistry *r, const char *name, Window w)
{
    // The new entry goes first, so RegFindName meets it before an older one of the same name.
    std::string text = xmirel::registry_entry(w, name);
    text.append(reg_text(r));
    char *fresh = static_cast<char *>(std::malloc(text.size()));
    if (!fresh)
        qrv_assert_fail("RegAddName: out of memory");
    std::memcpy(fresh, text.data(), text.size());
    // Only now may the old buffer go, because the new text was built from a view into it.
    release_text(r);
    r->property = fresh;
    r->propLength = static_cast<int>(text.size());
    r->modified = 1;
    r->allocedByX = 0;
}

// Frees r, which must not be used afterwards. A change is written only if the registry was locked
// or debug_level is non-zero, the case in which RegOpen takes no grab.
void RegClose(NameRegistry *r)
{
    Display *d = r->display;
    if (r->modified) {
        if (!r->locked && debug_level == 0) {
            std::fputs("The name registry was modified without being locked!", stderr);
        } else if (r->truncated) {
            // Writing back what was read would drop every entry past it.
            diag("RegClose: registry longer than one read, not written back\n");
        } else {
            // Queued before the ungrab, so that other clients cannot get at the registry ahead of
            // the update; XFlush then sends both.
            XChangeProperty(d, RootWindow(d, 0), registryProperty, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<unsigned char *>(r->property), r->propLength);
        }
    }
    if (r->locked)
        XUngrabServer(d);
    XFlush(d);
    release_text(r);
    std::free(r);
}

// A registry entry can outlive its window, so the name is checked against the window's own
// application property. A destroyed window raises an X error, which XSend_Handler absorbs; p.ok is
// then false and the result 0.
int ValidateName(Display *d, const char *name, Window w)
{
    qrv_assert(d != nullptr, "ValidateName: display is NULL");
    qrv_assert(name != nullptr, "ValidateName: name is NULL");
    qrv_assert(w != 0, "ValidateName: window is zero");
    diag("ValidateName display: %lx, window: %lx, name: %s\n", hex_of(d), w, name);
    intern_atoms(d);

    XErrorHandler old = XSetErrorHandler(XSend_Handler);
    TakenProp p = take_prop(d, w, appNameProperty, false);
    XSync(d, False);
    XSetErrorHandler(old);
    diag("ValidateName: Got property from X\n");
    if (!p.ok)
        return 0;

    int valid = 0;
    int count = 0;
    char **words = nullptr;
    print_data(p.bytes.data(), static_cast<int>(p.bytes.size()));
    if (SplitList(p.bytes.data(), &count, &words)) {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(words[i], name) == 0)
                valid = 1;
        }
        std::free(words);
    }
    return valid;
}

void UpdateCommWindow(Display *d, Window w, const char *name)
{
    qrv_assert(d != nullptr, "UpdateCommWindow: display is NULL");
    qrv_assert(w != 0, "UpdateCommWindow: window is NULL");
    qrv_assert(name != nullptr, "UpdateCommWindow: name is NULL");
    intern_atoms(d);
    XErrorHandler old = XSetErrorHandler(XSend_Update_Handler);
    XChangeProperty(d, w, appNameProperty, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(name),
                    static_cast<int>(std::strlen(name) + 1));
    XSync(d, False);
    XSetErrorHandler(old);
}

// Returns the name really registered. If that differs from name, it lies in static storage that
// the next renaming overwrites, so callers should copy it. Outside debugging, the grab spans
// lookup and registration, so two clients cannot pick the same name.
const char *Setup_X_Comm(const char *name, Display *d, Window w)
{
    qrv_assert(name != nullptr, "Setup_X_Comm name is NULL");
    qrv_assert(d != nullptr, "Setup_X_Comm display is NULL");
    qrv_assert(w != 0, "Setup_X_Comm w is NULL");
    intern_atoms(d);
    diag("Setup_X_Comm: name: %s, display: %lx, win: %lx\n", name, hex_of(d), w);

    static std::string renamed;
    const char *taken = name;
    NameRegistry *r = RegOpen(d, 1);
    if (const Window v = RegFindName(r, name)) {
        diag("found a %s, checking..", name);
        if (ValidateName(d, name, v)) {
            diag("name is in use\n");
            std::string candidate;
            // With "foo" and "foo_#2" both in use, n reaches 3. "foo_#3" is then taken if it is
            // unregistered, or if its window fails ValidateName, in which case its old entries are
            // removed first.
            for (int n = 2; n < INT_MAX; ++n) {
                candidate = std::string(name) + "_#" + std::to_string(n);
                const Window cw = RegFindName(r, candidate.c_str());
                if (!cw)
                    break;
                if (ValidateName(d, candidate.c_str(), cw))
                    continue;
                diag(", bad name, remove it\n");
                while (RegDeleteName(r, candidate.c_str()))
                    ;
                break;
            }
            renamed = candidate;
            taken = renamed.c_str();
            diag(" new name is %s\n", taken);
        } else {
            diag("found stale name, remove it\n");
            // RegDeleteName drops one entry per call, so repeat it until no stale duplicate is
            // left.
            while (RegDeleteName(r, name))
                ;
        }
    }
    RegAddName(r, taken, w);
    RegClose(r);
    UpdateCommWindow(d, w, taken);
    myWindow = w;
    return taken;
}

Window Get_X_Comm_Win(Display *d, const char *name)
{
    qrv_assert(d != nullptr && name != nullptr, "Get_X_Comm_Win display or name NULL");
    return lookup(d, name);
}

void Close_X_Comm(Display *d, const char *name)
{
    qrv_assert(d != nullptr, "Close_X_Comm: display is NULL");
    qrv_assert(name != nullptr, "Close_X_Comm: name is NULL");
    NameRegistry *r = RegOpen(d, 1);
    // Look the window up before its entry is deleted; it is needed below to blank the application
    // name, so that ValidateName stops accepting the old one.
    const Window w = RegFindName(r, name);
    RegDeleteName(r, name);
    RegClose(r);
    if (w)
        UpdateCommWindow(d, w, " ");
}

// Appending lets records from several senders queue up until the receiver takes them. The sync
// makes any error reach XSend_Handler before the return, so callers can test XSend_Error at once.
void AppendProp(Display *d, Window w, Atom property, const char *data, int len)
{
    diag("AppendProp:\n");
    diag("display: %lx, win: %lx, len: %d\n", hex_of(d), w, len);
    XErrorHandler old = XSetErrorHandler(XSend_Handler);
    XChangeProperty(d, w, property, XA_STRING, 8, PropModeAppend,
                    reinterpret_cast<const unsigned char *>(data), len);
    XSync(d, False);
    XSetErrorHandler(old);
}

// Returns 1 when the record was appended without an X error, which does not mean that anyone has
// read it. A dest_w of 0 is looked up by name.
int Send_X_Msg(Display *d, const char *dest_name, Window dest_w, int type, const char *msg,
               int len)
{
    XSend_Error = 0;
    if (!msg || len <= 0)
        return 0;
    // Commands are addressed by name even when the window is known.
    qrv_assert(dest_name != nullptr, "destname and win NULL");
    diag("Send_X_Msg: msg: %.*s, len: %d\n", len, msg, len);
    intern_atoms(d);
    if (!dest_w) {
        dest_w = lookup(d, dest_name);
        if (!dest_w)
            return 0;
    }
    type = xmirel::clamp_type(type);
    ++SendSerial;
    const std::string rec = xmirel::command_record(
        dest_name, type, myWindow, SendSerial, std::string_view(msg, static_cast<size_t>(len)));
    if (rec.size() > INT_MAX)
        return 0;
    show_record("Send_X_Msg", rec);
    AppendProp(d, dest_w, commProperty, rec.data(), static_cast<int>(rec.size()));
    return XSend_Error == 0;
}

// A given dest_name takes precedence over dest_w, the reverse of Send_X_Msg. serial is the number
// of the command being answered; SendSerial is raised but not written into the record.
int Send_X_Reply(Display *d, const char *dest_name, Window dest_w, int serial, const char *text,
                 int len)
{
    XSend_Error = 0;
    if (!text || len <= 0)
        return 0;
    qrv_assert(dest_name != nullptr || dest_w != 0, "destname and win NULL");
    diag("Send_X_Reply: msg: %.*s, len: %d\n", len, text, len);
    intern_atoms(d);
    if (dest_name) {
        dest_w = lookup(d, dest_name);
        if (!dest_w)
            return 0;
    }
    ++SendSerial;
    const std::string rec =
        xmirel::reply_record(serial, std::string_view(text, static_cast<size_t>(len)));
    if (rec.size() > INT_MAX)
        return 0;
    show_record("Send_X_Reply", rec);
    AppendProp(d, dest_w, commProperty, rec.data(), static_cast<int>(rec.size()));
    return XSend_Error == 0;
}

// Consumes the whole property, so records other than the wanted reply are gone afterwards. The
// result is nullptr or a malloc'd string that the caller frees.
char *Read_X_Reply(Display *d, Window w, XEvent *event, int serial)
{
    check_event_args(d, w, event);
    intern_atoms(d);
    if (!is_new_comm(event))
        return nullptr;
    const TakenProp p = take_prop(d, w, commProperty, true);
    if (!p.ok)
        return nullptr;
    const auto reply = xmirel::find_reply(p.bytes, serial);
    return reply ? copy_text(reply->c_str()) : nullptr;
}

// Works in one of three ways: a callback gets each command that has a message, and the return
// value is 0; raw without a callback copies the bytes unparsed and returns 1; otherwise messages
// are copied to buffer and counted.
int Read_X_Comm(Display *d, Window w, XEvent *event, int raw, char *buffer, int size,
                XmirelCommCallback callback)
{
    check_event_args(d, w, event);
    intern_atoms(d);
    if (!is_new_comm(event))
        return 0;
    const TakenProp p = take_prop(d, w, commProperty, true);
    if (!p.ok)
        return 0;
    const bool can_copy = buffer != nullptr && size > 0;

    if (!callback && raw) {
        if (!can_copy)
            return 0;
        const size_t n = std::min(p.bytes.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, p.bytes.data(), n);
        buffer[n] = '\0';
        return 1;
    }

    int copied = 0;
    for (xmirel::CommCommand &cmd : xmirel::parse_commands(p.bytes)) {
        if (!cmd.message)
            continue; // nothing to deliver
        if (callback) {
            diag("Comm Msg callback:\n%s %lx %d %d\n%s\n", cmd.name ? cmd.name->c_str() : "",
                 cmd.window, cmd.serial, cmd.type, cmd.message->c_str());
            // The pointers belong to cmd and die with this loop, so a callback must copy what it
            // keeps. The name is null when the record had no "-n".
            callback(cmd.name ? cmd.name->data() : nullptr, cmd.window, cmd.serial, cmd.type,
                     cmd.message->data());
            continue;
        }
        if (!can_copy)
            return copied;
        const std::string &m = *cmd.message;
        const bool fits = m.size() < static_cast<size_t>(size);
        // One byte is kept for the NUL: with size 10, a message of 12 bytes is cut to 9, still
        // counted, and ends the loop.
        const size_t n = fits ? m.size() : static_cast<size_t>(size - 1);
        std::memcpy(buffer, m.data(), n);
        buffer[n] = '\0';
        ++copied;
        if (!fits)
            break;
    }
    return copied;
}

// Returns nullptr when dest_name is not registered at the time of the call. The result owns its
// display and name copies and is ended with CloseXmirel.
XmirelConnection *OpenXmirel(const char *display_name, const char *dest_name,
                             const char *own_name)
{
    if (!dest_name)
        return nullptr;
    if (!own_name)
        own_name = SendXmirel_defname;
    Display *d = XOpenDisplay(display_name);
    if (!d) {
        std::fprintf(stderr, "%s: Cannot connect to X server %s\n", own_name,
                     XDisplayName(display_name));
        return nullptr;
    }
    const int s = DefaultScreen(d);
    // The window is never mapped; it only carries properties and receives their events.
    const Window w = XCreateSimpleWindow(d, RootWindow(d, s), 0, 0, 1, 1, 1, BlackPixel(d, s),
                                         WhitePixel(d, s));
    auto *c = static_cast<XmirelConnection *>(std::calloc(1, sizeof(XmirelConnection)));
    if (!c) {
        XCloseDisplay(d);
        return nullptr;
    }
    c->display = d;
    c->window = w;
    // Setup_X_Comm may have chosen another name, and that one is what must be deregistered later.
    c->name = copy_text(Setup_X_Comm(own_name, d, w));
    c->dest_window = Get_X_Comm_Win(d, dest_name);
    if (!c->dest_window) {
        Close_X_Comm(d, c->name);
        XCloseDisplay(d);
        std::free(c->name);
        std::free(c);
        return nullptr;
    }
    c->dest_name = copy_text(dest_name);
    return c;
}

void CloseXmirel(XmirelConnection *c)
{
    if (!c)
        return;
    Close_X_Comm(c->display, c->name);
    XCloseDisplay(c->display);
    std::free(c->name);
    std::free(c->dest_name);
    std::free(c);
}

// With c given, display_name and dest_name are ignored and c stays open; otherwise a connection is
// opened for this one message. CloseXmirel accepts the null temp of the first case.
int SendXmirelNoReply(const char *display_name, const char *dest_name, XmirelConnection *c,
                      const char *text)
{
    if (!text || (!c && !dest_name))
        return 0;
    XmirelConnection *temp = nullptr;
    if (!c) {
        temp = c = OpenXmirel(display_name, dest_name, SendXmirel_defname);
        if (!c)
            return 0;
    }
    const size_t len = std::strlen(text);
    const int sent = len <= INT_MAX ? Send_X_Msg(c->display, c->dest_name, c->dest_window,
                                                 xmirel::NoReplyType, text, static_cast<int>(len))
                                    : 0;
    CloseXmirel(temp);
    return sent;
}

// Gives the answer as a malloc'd string the caller frees, or nullptr when the destination is not
// valid, the send fails or no reply comes in time.
char *SendXmirelReply(const char *display_name, const char *dest_name, XmirelConnection *c,
                      const char *text, unsigned polls)
{
    if (!text || (!c && !dest_name))
        return nullptr;
    XmirelConnection *temp = nullptr;
    if (!c) {
        temp = c = OpenXmirel(display_name, dest_name, SendXmirel_defname);
        if (!c)
            return nullptr;
    }
    char *reply = nullptr;
    const size_t len = std::strlen(text);
    if (len <= INT_MAX && ValidateName(c->display, c->dest_name, c->dest_window)) {
        // Select the events before sending, or a quick reply could arrive unnoticed.
        XSelectInput(c->display, c->window, PropertyChangeMask);
        if (Send_X_Msg(c->display, c->dest_name, c->dest_window, xmirel::ReplyWantedType, text,
                       static_cast<int>(len))) {
            // Widened before the addition so that the largest polls cannot wrap to a tiny count.
            // With polls 98 there are 100 tries, each failed one followed by a 1 ms sleep.
            const unsigned long long tries = static_cast<unsigned long long>(polls) + 2;
            for (unsigned long long i = 0; i < tries && !reply; ++i) {
                XEvent ev;
                // XCheckMaskEvent does not block, and an event that brings no matching reply also
                // uses up a try.
                if (XCheckMaskEvent(c->display, PropertyChangeMask, &ev) &&
                    ev.type == PropertyNotify && ev.xproperty.window == c->window)
                    reply = Read_X_Reply(c->display, c->window, &ev, SendSerial);
                if (!reply)
                    Usleep(1000);
            }
        }
        XSelectInput(c->display, c->window, 0);
    }
    CloseXmirel(temp);
    return reply;
}
