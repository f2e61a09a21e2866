// Runs the built vocast in a subprocess over the recording test device and
// reads back what reached the device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.h"
#include "support/tempdir.h"

// The default values are also what run_vocast returns when it cannot create its pipes: status -1
// and no output.
struct VocastRun {
    int status = -1;      // exit status, or 1000 + signal number
    bool timed_out = false;
    std::string out, err;
};

// The path doubles as argv[0] of the child, so it is also the name to expect in the usage text.
inline std::string vocast_path()
{
    const char *dir = std::getenv("ZQ_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/vocast";
}

// stdin_file: a path to redirect from; stdin_pipe: bytes fed through a pipe.
// on_start runs with the child's pid while it is running.
struct VocastCall {
    // Arguments after the program name; run_vocast puts the path in front.
    std::vector<std::string> args;
    std::string audio;  // VOCAST_AUDIO
    std::string stdin_file;
    // Borrowed, so the string must live until run_vocast returns. When set, it takes precedence
    // over stdin_file.
    const std::string *stdin_pipe = nullptr;
    std::function<void(pid_t)> on_start;
    double timeout_s = 30;
};

// Forks the program, collects both output streams until the child's ends are closed or the time is
// up, then reaps the child and joins the helper threads. Both streams are polled together, so the
// child cannot block on one full pipe while the other is being read.
inline VocastRun run_vocast(const VocastCall &call)
{
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) || pipe(err) || (call.stdin_pipe && pipe(in)))
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VOCAST_AUDIO", call.audio.c_str(), 1);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (call.stdin_pipe) {
            dup2(in[0], 0);
        } else {
            // With no input given the child reads /dev/null and sees end of file at once.
            int fd = open(call.stdin_file.empty() ? "/dev/null" : call.stdin_file.c_str(), O_RDONLY);
            dup2(fd, 0);
        }
        // Drops the child's spare copies of the pipe ends. If it kept the write end of its own
        // input pipe, it would never see end of file there.
        for (int fd = 3; fd < 256; ++fd)
            close(fd);
        std::vector<char *> argv;
        std::string path = vocast_path();
        argv.push_back(path.data());
        // argv points into these copies, so the vector must not change between here and execv.
        std::vector<std::string> args = call.args;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // An ignored signal stays ignored across execv, and the feeder of an earlier run may have
        // set SIGPIPE to ignored for the whole test process.
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed; _exit skips the exit handlers copied from the test
        // process.
        _exit(127);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // run to its timeout.
    close(out[1]);
    close(err[1]);
    std::thread feeder;
    if (call.stdin_pipe) {
        // Without this the feeder's write could block forever after the child has gone.
        close(in[0]);
        // Fed from a thread because a pipe holds a limited amount: writing everything here first
        // could stall both sides, the child waiting for its output to be read.
        feeder = std::thread([fd = in[1], data = call.stdin_pipe] {
            signal(SIGPIPE, SIG_IGN);
            size_t at = 0;
            while (at < data->size()) {
                ssize_t w = write(fd, data->data() + at, data->size() - at);
                if (w <= 0)
                    break;
                at += size_t(w);
            }
            close(fd);
        });
    }
    std::thread starter;
    // Runs beside the read loop, since these callbacks sleep and wait. It is joined before return,
    // so the captured references stay valid.
    if (call.on_start)
        starter = std::thread([&] { call.on_start(pid); });
    VocastRun r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(call.timeout_s);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (auto &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                close(p.fd);
                // poll skips negative descriptors, so a finished stream no longer wakes it.
                p.fd = -1;
                --open_fds;
            } else {
                (&p == &fds[0] ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    if (starter.joinable())
        starter.join();
    if (feeder.joinable())
        feeder.join();
    // A child killed at the timeout gives 1009, as SIGKILL is 9.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    return r;
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string shorts_bytes(const std::vector<short> &v)
{
    // Low byte first whatever the host's order: 258 becomes the bytes 2 and 1.
    std::string s;
    for (short x : v)
        s += char(uint16_t(x) & 0xFF), s += char(uint16_t(x) >> 8);
    return s;
}

inline std::vector<short> ramp_values(int first, int n)
{
    std::vector<short> v;
    // The sum is cut to 16 bits, so a ramp that passes 32767 goes on at -32768.
    for (int i = 0; i < n; ++i)
        v.push_back(short(first + i));
    return v;
}

inline std::vector<short> read_shorts(const std::string &path)
{
    std::vector<uint8_t> b = read_bytes(path);
    // An odd last byte is dropped.
    std::vector<short> v(b.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = short(b[2 * i] | b[2 * i + 1] << 8);
    return v;
}

// The settings word at a byte offset of the last settings record played with.
inline uint32_t last_play_word(const std::vector<std::string> &log, size_t offset)
{
    std::string hex;
    for (auto &l : log)
        if (l.rfind("setinfo play ", 0) == 0)
            hex = l.substr(13);
    if (hex.size() < 2 * (offset + 4))
        return 0xDEADBEEF;
    // Two hex digits stand for one byte, most significant byte first. Offset 4 therefore reads
    // digits 8 to 15. The marker value above is returned when no record was logged or it is too
    // short.
    return uint32_t(std::stoul(hex.substr(2 * offset, 8), nullptr, 16));
}
