// An X server of the test's own (Xvfb with an authorization cookie, so that
// Tk counts it as secure) and a Tk peer that takes the display program's
// name and logs what it is sent.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/env_guard.h"
#include "support/tempdir.h"

// Starts a program with the process's environment; stdout goes to out_fd
// (-1: /dev/null), stderr to err_path (empty: /dev/null). Returns its pid
// or -1.
pid_t spawn_program(const char *const argv[], int out_fd, const std::string &err_path);

// Ends a child started by the test: SIGTERM, then waits for it.
void end_child(pid_t pid);

// The name registry on the root window of the default display, or nullopt
// when there is none.
std::optional<std::string> registry_bytes();

// Xvfb on a free display number. DISPLAY and XAUTHORITY point at it while
// the object lives, so Xlib and child processes reach it.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string &display() const { return display_; }
    // What went wrong when ok() is false.
    const std::string &problem() const { return problem_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
    std::string problem_;
    std::unique_ptr<EnvGuard> display_env_;
    std::unique_ptr<EnvGuard> auth_env_;
};

// wish registered as name (Tk picks "name #2" when it is taken). It logs
// each value given to its variable da_location as "da_location VALUE".
class WishPeer {
public:
    explicit WishPeer(const std::string &name);
    ~WishPeer();
    WishPeer(const WishPeer &) = delete;
    WishPeer &operator=(const WishPeer &) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string &name() const { return name_; }
    std::string log() const;
    // What wish wrote on standard error.
    std::string errors() const;
    // Waits up to ms milliseconds for the log to hold at least lines lines.
    bool wait_for_lines(int lines, int ms) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string name_;
};
