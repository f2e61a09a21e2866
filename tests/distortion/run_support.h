// Running a program, or a function standing for one, in a child process with
// its standard streams captured.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or -1 when the child did not exit
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs body in a child whose standard input is stdin_path (or /dev/null) and
// whose output goes to files in dir; the child exits with body's result.
inline RunResult run_child(const std::string &dir, const std::function<int()> &body,
                           const std::string &stdin_path = "")
{
    std::string out = dir + "/.stdout", err = dir + "/.stderr";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0)
            _exit(125);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        int rc = body();
        std::fflush(nullptr);
        _exit(rc);
    }
    RunResult r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs an executable with arguments; standard input from stdin_path.
inline RunResult run_program(const std::string &dir, const std::string &exe,
                             const std::vector<std::string> &args,
                             const std::string &stdin_path = "")
{
    return run_child(
        dir,
        [&] {
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(exe.c_str()));
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            return 126;
        },
        stdin_path);
}

// A program built beside the tests, found through ZQ_BUILD_DIR.
inline std::string built_program(const char *name)
{
    const char *dir = std::getenv("ZQ_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

// Runs `run` with the name of a FIFO through which another child writes the
// bytes of `file`, as a pipe would deliver them.
inline RunResult through_fifo(const std::string &dir, const std::string &file,
                              const std::function<RunResult(const std::string &)> &run)
{
    std::string fifo = dir + "/fifo";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return RunResult{};
    pid_t writer = fork();
    if (writer == 0) {
        std::string bytes = slurp(file);
        int fd = open(fifo.c_str(), O_WRONLY);
        ssize_t ignored = write(fd, bytes.data(), bytes.size());
        (void)ignored;
        _exit(0);
    }
    RunResult r = run(fifo);
    waitpid(writer, nullptr, 0);
    return r;
}
