// The X messaging layer against a server of the test's own: registration
// and renaming, stale entries, the registry after a connection, the bytes
// that reach a destination's "Comm", the receiving side, and a Tk peer.
#include <gtest/gtest.h>

#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "player/x_peers.h"
#include "player/xmirel_records.h"
#include "player/xsend.h"

using namespace std::string_literals;

namespace {

// A connection and an unmapped window of the test's own.
struct Client {
    Display *d = nullptr;
    Window w = 0;
    Client()
    {
        // A null name makes Xlib take the display from DISPLAY, so the server has to be running
        // before a Client is made. When the open fails, d stays null and w stays 0, which is why
        // tests assert on d before using either.
        d = XOpenDisplay(nullptr);
        if (d)
            w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    }
    ~Client()
    {
        // Closing the connection also destroys the window it created, so there is no separate
        // XDestroyWindow. An object whose open failed has nothing to close.
        if (d)
            XCloseDisplay(d);
    }
    // A copy would close the same Display a second time in its destructor.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
};

Atom atom(Display *d, const char *name)
{
    return XInternAtom(d, name, False);
}

// A property's bytes, or nullopt when it is missing or not 8-bit STRING.
std::optional<std::string> get_prop(Display *d, Window w, const char *name)
{
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so 1 << 24 of them covers 64 MiB and one read gets the whole
    // property. Delete is False, so looking at a property leaves it for the code under test to
    // take.
    if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 24, False, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    // A missing property reports type None and leaves out unset, while an existing empty STRING
    // gives an empty string. The length n is passed on because these properties hold NUL bytes in
    // the middle.
    if (type == XA_STRING && format == 8)
        out = std::string(reinterpret_cast<char *>(data), n);
    if (data)
        XFree(data);
    return out;
}

void set_prop(Display *d, Window w, const char *name, const std::string &bytes)
{
    XChangeProperty(d, w, atom(d, name), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(bytes.data()),
                    static_cast<int>(bytes.size()));
    // Waits until the server has handled the change. Without it another connection could read the
    // property before the new value is there, as requests of different connections have no fixed
    // order.
    XSync(d, False);
}

std::optional<std::string> registry(Display *d)
{
    return get_prop(d, DefaultRootWindow(d), "InterpRegistry");
}

std::string entry(Window w, const std::string &name)
{
    return xmirel::registry_entry(w, name);
}

// A window id that the server no longer knows.
Window dead_window(Display *d)
{
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(d, w);
    // The destroy request must have reached the server before the id is used through another
    // connection, or the window could still look alive there.
    XSync(d, False);
    return w;
}

// What Read_X_Comm and Read_X_Reply are handed when "Comm" changes.
XEvent comm_event(Display *d, Window w)
{
    // Events are built by hand, so the tests need neither XSelectInput nor an event loop. Value
    // initialization zeroes the fields not set below.
    XEvent ev{};
    ev.xproperty.type = PropertyNotify;
    ev.xproperty.display = d;
    ev.xproperty.window = w;
    ev.xproperty.atom = atom(d, "Comm");
    ev.xproperty.state = PropertyNewValue;
    return ev;
}

class XSendTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // server.
        ASSERT_TRUE(server_.ok()) << server_.problem();
    }
    XServer server_;
};

TEST_F(XSendTest, SetupRenamesWhileTheHolderLives)
{
    Client a, b, c;
    ASSERT_TRUE(a.d && b.d && c.d);
    EXPECT_STREQ(Setup_X_Comm("default_xmirel_client", a.d, a.w), "default_xmirel_client");
    // The first holder keeps the plain name and numbering starts at 2 for the next one. Each
    // Client has its own connection and window, so the three act like separate programs.
    EXPECT_STREQ(Setup_X_Comm("default_xmirel_client", b.d, b.w), "default_xmirel_client_#2");
    EXPECT_STREQ(Setup_X_Comm("default_xmirel_client", c.d, c.w), "default_xmirel_client_#3");
    // New entries go in front, so the registry lists the latest registration first.
    EXPECT_EQ(registry(a.d), entry(c.w, "default_xmirel_client_#3") +
                                 entry(b.w, "default_xmirel_client_#2") +
                                 entry(a.w, "default_xmirel_client"));
    // The property's bytes include the terminating NUL. The s suffix makes a std::string that
    // keeps it, where a plain literal would be cut there in the comparison.
    EXPECT_EQ(get_prop(a.d, b.w, "TK_APPLICATION"), "default_xmirel_client_#2\0"s);
    EXPECT_EQ(Get_X_Comm_Win(c.d, "default_xmirel_client_#2"), b.w);

    // Giving a name up removes its one entry and blanks the window's name.
    Close_X_Comm(b.d, "default_xmirel_client_#2");
    EXPECT_EQ(registry(a.d),
              entry(c.w, "default_xmirel_client_#3") + entry(a.w, "default_xmirel_client"));
    EXPECT_EQ(get_prop(a.d, b.w, "TK_APPLICATION"), " \0"s);
    EXPECT_EQ(Get_X_Comm_Win(c.d, "default_xmirel_client_#2"), 0u);
}

TEST_F(XSendTest, SetupPurgesStaleEntries)
{
    Client a, other;
    ASSERT_TRUE(a.d && other.d);
    const Window gone = dead_window(a.d);
    // Every entry of a name whose window is gone is removed, and so is one
    // whose window no longer holds the name.
    UpdateCommWindow(other.d, other.w, " ");
    // Three entries for "n" are to go: two on the dead window, and one on other.w, whose name was
    // blanked above. "keep" points to that same blanked window and yet survives, because the purge
    // looks only at entries of the name being claimed.
    set_prop(a.d, DefaultRootWindow(a.d), "InterpRegistry",
             entry(gone, "n") + entry(other.w, "keep") + entry(other.w, "n") + entry(gone, "n"));
    EXPECT_STREQ(Setup_X_Comm("n", a.d, a.w), "n");
    EXPECT_EQ(registry(a.d), entry(a.w, "n") + entry(other.w, "keep"));

    // A live holder of "n" and a stale "n_#2": the stale candidate is taken.
    Client b;
    set_prop(a.d, DefaultRootWindow(a.d), "InterpRegistry",
             entry(gone, "n_#2") + entry(a.w, "n"));
    EXPECT_STREQ(Setup_X_Comm("n", b.d, b.w), "n_#2");
    EXPECT_EQ(registry(a.d), entry(b.w, "n_#2") + entry(a.w, "n"));
}

TEST_F(XSendTest, ARegistryOfTheWrongKindIsDroppedAndTreatedAsEmpty)
{
    Client a;
    ASSERT_TRUE(a.d);
    // Xlib takes format 32 data as an array of long even where long has 64 bits, so two elements
    // are two longs here and not two 32-bit integers.
    const long junk[2] = {1, 2};
    XChangeProperty(a.d, DefaultRootWindow(a.d), atom(a.d, "InterpRegistry"), XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(junk), 2);
    XSync(a.d, False);
    EXPECT_STREQ(Setup_X_Comm("n", a.d, a.w), "n");
    EXPECT_EQ(registry(a.d), entry(a.w, "n"));
}

TEST_F(XSendTest, ARegistryLongerThanOneReadIsNeverWrittenBack)
{
    Client a;
    ASSERT_TRUE(a.d);
    std::string big;
    // Entries are added until the text exceeds 400100 bytes. The window ids are made up and need
    // not exist, since the test is about length alone.
    for (int i = 0; big.size() <= 400000 + 100; ++i)
        big += entry(0x100 + i, "client" + std::to_string(i));
    set_prop(a.d, DefaultRootWindow(a.d), "InterpRegistry", big);
    // The result is ignored on purpose. What counts is that the registry stays byte for byte the
    // same: writing back a partly read copy would drop the entries of other programs.
    Setup_X_Comm("late", a.d, a.w);
    EXPECT_EQ(registry(a.d), big);
}

TEST_F(XSendTest, ARegistryChangedWithoutTheLockIsNotWritten)
{
    Client a;
    ASSERT_TRUE(a.d);
    set_prop(a.d, DefaultRootWindow(a.d), "InterpRegistry", entry(0x10, "a"));
    testing::internal::CaptureStderr();
    // The second argument 0 opens the registry without the lock. RegAddName then changes only the
    // copy in memory, and RegClose prints the message and discards the change.
    NameRegistry *r = RegOpen(a.d, 0);
    RegAddName(r, "b", 0x20);
    RegClose(r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The name registry was modified without being locked!");
    EXPECT_EQ(registry(a.d), entry(0x10, "a"));
}

TEST_F(XSendTest, ConnectionLeavesTheRegistryAsItFoundIt)
{
    Client peer;
    ASSERT_TRUE(peer.d);
    // The peer never calls Setup_X_Comm, so its window carries no TK_APPLICATION, and OpenXmirel
    // still finds it through the registry entry. "someone" points to an arbitrary id and must
    // survive too, as nobody claims that name.
    const std::string before = entry(0x1234, "someone") + entry(peer.w, "xmirel");
    set_prop(peer.d, DefaultRootWindow(peer.d), "InterpRegistry", before);

    // With a null display and a null own name, the default display and the name
    // "default_xmirel_client" are used. While the connection is open it holds its own entry at the
    // front of the registry, and CloseXmirel takes exactly that entry out.
    XmirelConnection *c = OpenXmirel(nullptr, "xmirel", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dest_window, peer.w);
    EXPECT_STREQ(c->name, "default_xmirel_client");
    EXPECT_STREQ(c->dest_name, "xmirel");
    EXPECT_EQ(registry(peer.d), entry(c->window, "default_xmirel_client") + before);
    CloseXmirel(c);
    EXPECT_EQ(registry(peer.d), before);

    // A destination that is not registered: no connection, nothing left.
    EXPECT_EQ(OpenXmirel(server_.display().c_str(), "absent", "me"), nullptr);
    EXPECT_EQ(registry(peer.d), before);
}

TEST_F(XSendTest, CommandBytesReachTheDestinationsComm)
{
    Client recv;
    ASSERT_TRUE(recv.d);
    Setup_X_Comm("recv", recv.d, recv.w);
    const std::string before = *registry(recv.d);

    EXPECT_EQ(SendXmirelNoReply(nullptr, "recv", nullptr, "set da_location 800\n"), 1);
    // The record starts with an empty string, then "c" for a command, "-n" with the destination's
    // name and "-s" with the script, each ended by a NUL. The script keeps its own newline.
    EXPECT_EQ(get_prop(recv.d, recv.w, "Comm"), "\0c\0-n recv\0-s set da_location 800\n\0"s);
    EXPECT_EQ(registry(recv.d), before) << "the sender's temporary name is given up";

    // The receiving side takes the property and hands the message over.
    XEvent ev = comm_event(recv.d, recv.w);
    char buffer[64];
    // The 0 after the event asks for parsed messages and not raw bytes. With a buffer and no
    // callback the result is the number of messages, and reading also deletes the property.
    EXPECT_EQ(Read_X_Comm(recv.d, recv.w, &ev, 0, buffer, sizeof buffer, nullptr), 1);
    EXPECT_STREQ(buffer, "set da_location 800\n");
    EXPECT_EQ(get_prop(recv.d, recv.w, "Comm"), std::nullopt);
}

TEST_F(XSendTest, SendingToAWindowThatIsGoneFails)
{
    Client a;
    ASSERT_TRUE(a.d);
    // The name is found, but its window is dead. Xlib's default handler ends the process on such
    // an error, so a returned 0 shows that the send deals with the error itself.
    set_prop(a.d, DefaultRootWindow(a.d), "InterpRegistry", entry(dead_window(a.d), "ghost"));
    EXPECT_EQ(SendXmirelNoReply(nullptr, "ghost", nullptr, "x"), 0);
    EXPECT_EQ(Send_X_Msg(a.d, "nobody", 0, 9, "x", 1), 0) << "not registered";
}

struct Got {
    std::string name;
    Window w;
    int serial;
    int type;
    std::string msg;
};
// The callback is a plain function pointer without a user argument, so its results go through this
// global. A test clears it before use.
std::vector<Got> got;

// The name can be null and is then recorded as "(none)". The strings are copied, so the checks
// don't depend on how long the reader keeps its buffers.
void collect(char *name, Window w, int serial, int type, char *msg)
{
    got.push_back({name ? name : "(none)", w, serial, type, msg});
}

TEST_F(XSendTest, ReceivingSideParsesEveryCommand)
{
    Client r;
    ASSERT_TRUE(r.d);
    // A good record, a stray string the parser must step over, and a second good record. The
    // second is sent as type 9, but its "-reply " prefix makes it arrive as type 5 with the prefix
    // removed.
    const std::string prop = xmirel::command_record("r", 6, 0xabc, 4, "first") + "junk\0"s +
                             xmirel::command_record("r", 9, 0, 0, "-reply 0123456789");
    XEvent ev = comm_event(r.d, r.w);

    set_prop(r.d, r.w, "Comm", prop);
    got.clear();
    // Messages handed to the callback are not counted, so the result is 0 although two arrive. The
    // null buffer of size 0 is not needed in this mode.
    EXPECT_EQ(Read_X_Comm(r.d, r.w, &ev, 0, nullptr, 0, collect), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "r");
    EXPECT_EQ(got[0].w, 0xabcu);
    EXPECT_EQ(got[0].serial, 4);
    EXPECT_EQ(got[0].type, 6);
    EXPECT_EQ(got[0].msg, "first");
    EXPECT_EQ(got[1].type, 5);
    EXPECT_EQ(got[1].msg, "0123456789");

    // Without a callback each message replaces the one before.
    char buffer[32];
    set_prop(r.d, r.w, "Comm", prop);
    // Both messages are counted even though only the last one is left in the buffer.
    EXPECT_EQ(Read_X_Comm(r.d, r.w, &ev, 0, buffer, sizeof buffer, nullptr), 2);
    EXPECT_STREQ(buffer, "0123456789");

    // A message longer than the buffer is cut, with its terminator.
    char small[8];
    set_prop(r.d, r.w, "Comm", xmirel::command_record("r", 9, 0, 0, "0123456789"));
    EXPECT_EQ(Read_X_Comm(r.d, r.w, &ev, 0, small, sizeof small, nullptr), 1);
    EXPECT_STREQ(small, "0123456");

    // Raw: the property's bytes, at most size - 1.
    set_prop(r.d, r.w, "Comm", "\0c\0-s abc"s);
    // With size 6, five bytes are copied and a NUL is added: NUL, c, NUL, -, s, NUL. The
    // comparison needs an explicit length because the very first byte is a NUL.
    EXPECT_EQ(Read_X_Comm(r.d, r.w, &ev, 1, small, 6, nullptr), 1);
    EXPECT_EQ(std::string(small, 6), "\0c\0-s\0"s);

    // Only a new value of "Comm" counts.
    set_prop(r.d, r.w, "Comm", prop);
    XEvent other = ev;
    // Taking the property makes the server send a PropertyDelete event of its own, so a reader
    // that acted on deletions would react to its own work.
    other.xproperty.state = PropertyDelete;
    EXPECT_EQ(Read_X_Comm(r.d, r.w, &other, 0, buffer, sizeof buffer, nullptr), 0);
    EXPECT_EQ(get_prop(r.d, r.w, "Comm"), prop);
}

TEST_F(XSendTest, ReplyRecordsAreMatchedBySerial)
{
    Client a, b;
    ASSERT_TRUE(a.d && b.d);
    Setup_X_Comm("b", b.d, b.w);
    EXPECT_EQ(Send_X_Reply(a.d, "b", 0, 5, "returned ok", 11), 1);
    // The first reply is addressed by name, this one by window with a null name. Both arrive
    // before anything is read, so the second is appended to the first in the same property.
    EXPECT_EQ(Send_X_Reply(a.d, nullptr, b.w, 6, "six", 3), 1);
    EXPECT_EQ(get_prop(b.d, b.w, "Comm"), "\0r\0-s 5\0-r returned ok\0\0r\0-s 6\0-r six\0"s);

    XEvent ev = comm_event(b.d, b.w);
    // The record for serial 5 is skipped and the text for serial 6 comes back as memory the caller
    // frees. The whole property is taken, so the reply for serial 5 is lost.
    char *reply = Read_X_Reply(b.d, b.w, &ev, 6);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "six");
    std::free(reply);
    EXPECT_EQ(get_prop(b.d, b.w, "Comm"), std::nullopt) << "taken whole";

    EXPECT_EQ(Send_X_Reply(a.d, "b", 0, 5, "x", 1), 1);
    EXPECT_EQ(Read_X_Reply(b.d, b.w, &ev, 4), nullptr);
    EXPECT_EQ(get_prop(b.d, b.w, "Comm"), std::nullopt) << "taken even without a match";
    EXPECT_EQ(Send_X_Reply(a.d, "unknown", 0, 5, "x", 1), 0);
}

TEST_F(XSendTest, TkPeerEvaluatesTheCommand)
{
    WishPeer peer("xmirel");
    ASSERT_TRUE(peer.ok());
    ASSERT_EQ(peer.name(), "xmirel");
    EXPECT_EQ(SendXmirelNoReply(server_.display().c_str(), "xmirel", nullptr,
                                "set da_location 800\n"),
              1);
    // The send asks for no reply and so doesn't wait for the script to run. The test has to wait
    // for the peer's log before comparing it.
    ASSERT_TRUE(peer.wait_for_lines(1, 5000));
    EXPECT_EQ(peer.log(), "da_location 800\n");

    // A command that wants a reply gets Tk's result.
    char *reply = SendXmirelReply(nullptr, "xmirel", nullptr, "expr {6 * 7}", 5000);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "42");
    std::free(reply);

    // A connection kept open serves several sends.
    XmirelConnection *c = OpenXmirel(nullptr, "xmirel", "vocast");
    ASSERT_NE(c, nullptr);
    // Display and destination name can be null here because the open connection supplies both.
    EXPECT_EQ(SendXmirelNoReply(nullptr, nullptr, c, "set da_location 1"), 1);
    EXPECT_EQ(SendXmirelNoReply(nullptr, nullptr, c, "set da_location 2"), 1);
    // The count covers the whole log: one line from the first send and two from this connection.
    ASSERT_TRUE(peer.wait_for_lines(3, 5000));
    EXPECT_EQ(peer.log(), "da_location 800\nda_location 1\nda_location 2\n");
    CloseXmirel(c);
}

TEST(XSendNoServer, UnreachableDisplayGivesTheConnectMessage)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(SendXmirelNoReply(":65000", "xmirel", nullptr, "set da_location 1\n"), 0);
    EXPECT_EQ(OpenXmirel(":65000", "xmirel", "me"), nullptr);
    // The message starts with the sender's own name, so the call with a null name shows the
    // default one and the second shows "me".
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "default_xmirel_client: Cannot connect to X server :65000\n"
              "me: Cannot connect to X server :65000\n");
}

} // namespace
