/*
 * Gives the X tests a server of their own and a Tk process to talk to. An XServer writes an
 * authorization file, starts Xvfb, learns its display number through a pipe and then sets DISPLAY
 * and XAUTHORITY. WishPeer and registry_bytes find the server through that environment, so an
 * XServer has to be alive before either is used. Both classes start their child with
 * spawn_program, take its first line of output as the sign that it is ready, and stop it with
 * end_child. A failed start leaves ok() false, which callers have to check.
 */
#include "player/x_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// Reads one line from fd, waiting at most ms milliseconds in all.
std::string read_line(int fd, int ms)
{
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // A timeout and an interrupted poll both come back here, and the loop condition decides
        // whether time is left. The count is cut to whole milliseconds, so 0.4 ms would be 0 and
        // poll would return at once; the added 1 lets it sleep.
        if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        char c;
        // Reading one byte at a time leaves whatever follows the newline in the pipe.
        const ssize_t got = read(fd, &c, 1);
        // End of file means that no write end is open any more, for instance because the child has
        // exited. The text so far is returned, so a cut line looks the same to the caller as a
        // whole one.
        if (got <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

std::string random_hex(size_t bytes)
{
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes; ++i) {
        const unsigned char b = static_cast<unsigned char>(in.get());
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The wish peer: takes its name, then logs each da_location it is given.
const char PeerScript[] = R"(wm withdraw .
tk appname [lindex $argv 0]
set peer_log [open [lindex $argv 1] a]
fconfigure $peer_log -buffering line
trace add variable ::da_location write [list apply {{args} {
    puts $::peer_log "da_location $::da_location"
}}]
puts "ready [tk appname]"
flush stdout
)";

} // namespace

// Opens a connection of its own on each call, so the result is what the server holds at that
// moment.
std::optional<std::string> registry_bytes()
{
    Display *d = XOpenDisplay(nullptr);
    if (!d)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    std::optional<std::string> out;
    // The call also returns Success for a property that does not exist and then sets type to None,
    // hence the second test. The length limit counts 32-bit units, so 1 << 20 allows 4 MiB.
    // Entries are separated by NULs, so the string is built from n and not from a terminator.
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "InterpRegistry", False), 0,
                           1 << 20, False, XA_STRING, &type, &format, &n, &after,
                           &data) == Success &&
        type == XA_STRING)
        out = std::string(reinterpret_cast<char *>(data), n);
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return out;
}

pid_t spawn_program(const char *const argv[], int out_fd, const std::string &err_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copy made on descriptor 1 stays open across exec even if out_fd itself is marked
    // close-on-exec.
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.empty() ? "/dev/null" : err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    // Errors come back as the return value and not in errno. Passing environ is what hands DISPLAY
    // and XAUTHORITY on to the child.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv),
                                environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

void end_child(pid_t pid)
{
    // kill treats 0 and -1 as whole groups of processes. pid_ starts as -1, so the destructors can
    // call this even when nothing was started.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

XServer::XServer()
{
    // One wild-card entry (any address, any display number): the server
    // reads it at start, and clients find it whatever number Xvfb picks.
    const std::string auth = dir_.file("xauthority");
    std::ofstream(auth).close();
    const std::string cmd = "xauth -q -f '" + auth + "' nmerge -";
    FILE *xa = popen(cmd.c_str(), "w");
    if (!xa) {
        problem_ = "cannot run xauth";
        return;
    }
    // The lengths are in hex and count the bytes that follow: 0012 is 18 bytes, written as 36
    // digits, and 0010 is the 16 bytes from random_hex(16). Change that argument and its length
    // together.
    std::fprintf(xa, "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n",
                 random_hex(16).c_str());
    // pclose waits for xauth to end, so the file is complete before Xvfb reads it. A missing xauth
    // also shows up here, because popen only has to start the shell.
    if (pclose(xa) != 0) {
        problem_ = "xauth failed";
        return;
    }

    int fds[2];
    if (pipe(fds) != 0) {
        problem_ = "no pipe";
        return;
    }
    // Only the read end is closed on exec. Xvfb is given the number of the write end and must
    // inherit it.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    // With -noreset the server keeps its state when the last client leaves; otherwise closing the
    // connection in registry_bytes could wipe the root window's properties.
    const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-auth", auth.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    pid_ = spawn_program(argv, -1, dir_.file("xvfb.log"));
    // While this copy of the write end is open, read_line cannot see end of file, and an Xvfb that
    // dies early would cost the full 20 seconds.
    close(fds[1]);
    if (pid_ <= 0) {
        problem_ = "cannot start Xvfb";
        close(fds[0]);
        return;
    }
    const std::string number = read_line(fds[0], 20000);
    close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        std::ifstream log(dir_.file("xvfb.log"));
        std::stringstream s;
        s << log.rdbuf();
        problem_ = "Xvfb gave no display number: " + s.str();
        return;
    }
    display_ = ":" + number;
    display_env_ = std::make_unique<EnvGuard>("DISPLAY", display_.c_str());
    auth_env_ = std::make_unique<EnvGuard>("XAUTHORITY", auth.c_str());
}

XServer::~XServer()
{
    // Members are destroyed only after this body, so without the resets the environment would
    // still name the server after it has ended. For the same reason dir_ outlives the child that
    // uses its files.
    auth_env_.reset();
    display_env_.reset();
    end_child(pid_);
}

WishPeer::WishPeer(const std::string &name)
{
    const std::string script = dir_.file("peer.tcl");
    std::ofstream(script) << PeerScript;
    std::ofstream(dir_.file("log")).close();
    int fds[2];
    if (pipe(fds) != 0)
        return;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string log = dir_.file("log");
    const char *argv[] = {"wish", script.c_str(), name.c_str(), log.c_str(), nullptr};
    pid_ = spawn_program(argv, fds[1], dir_.file("wish.err"));
    close(fds[1]);
    const std::string line = pid_ > 0 ? read_line(fds[0], 20000) : std::string();
    close(fds[0]);
    // Tk may have changed the name, so it is taken from the answer: "ready xmirel #2" gives
    // "xmirel #2". Any other line leaves name_ empty and ok() false.
    if (line.rfind("ready ", 0) == 0)
        name_ = line.substr(6);
}

WishPeer::~WishPeer()
{
    end_child(pid_);
}

std::string WishPeer::log() const
{
    std::ifstream in(dir_.file("log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string WishPeer::errors() const
{
    std::ifstream in(dir_.file("wish.err"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WishPeer::wait_for_lines(int lines, int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The log is checked before the clock, so even ms = 0 gets one look. Only newlines are
    // counted: a half-written last line does not count, and a value that contains a newline counts
    // more than once.
    do {
        const std::string text = log();
        int n = 0;
        for (char c : text)
            n += c == '\n';
        if (n >= lines)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}
