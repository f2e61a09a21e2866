// Codec error exits and the option scanner.
#include "sphere/sphere.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how the codec exits behave in both settings and how the option scanner walks an argument
// vector. An Embedded object points the global exitmessage at its own buffer, and while it lives
// an exit throws sphere::codec_exit, which caught_status turns into a plain number. With
// exitmessage null the same calls end the process, so those cases run as death tests. The scanner
// keeps its position in globals as well, so hs_resetopt has to come before each new vector.
struct Embedded {
    Embedded() { exitmessage = buffer; std::strcpy(buffer, "untouched"); }
    ~Embedded() { exitmessage = nullptr; }
    char buffer[sphere::exit_message_capacity];
};

template <typename F>
int caught_status(F f)
{
    try {
        f();
    } catch (const sphere::codec_exit &e) {
        return e.status;
    }
    // No case expects this value, so an exit that returns instead of throwing fails the
    // comparison.
    return -999;
}

TEST(CodecExit, EmbeddedExitsThrowTheStatus)
{
    Embedded e;
    testing::internal::CaptureStderr();
    EXPECT_EQ(caught_status([] { usage_exit(1, "block size must be greater than zero\n"); }), 1);
    EXPECT_EQ(caught_status([] { update_exit(1, "can't decode version %d\n", 7); }), 1);
    EXPECT_EQ(caught_status([] { usage_exit(1, nullptr); }), 1);
    EXPECT_EQ(caught_status([] { basic_exit(0); }), 1); // 0 arrives as 1
    EXPECT_EQ(caught_status([] { basic_exit(-1); }), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(e.buffer, "untouched"); // only perror_exit leaves a text
}

TEST(CodecExit, EmbeddedPerrorLeavesMessage)
{
    Embedded e;
    // The status thrown by perror_exit is the errno value, so errno is set right before the call,
    // with nothing between that could change it.
    errno = ENOENT;
    int status = caught_status([] { perror_exit("fopen(\"%s\", \"%s\")", "x", "r"); });
    EXPECT_EQ(status, ENOENT);
    EXPECT_EQ(std::string(e.buffer),
              std::string("fopen(\"x\", \"r\"): ") + std::strerror(ENOENT) + "\n");

    // A name of 1000 letters does not fit, so the text is cut to fill the buffer up to its last
    // byte, which holds the terminator.
    std::string long_name(1000, 'n');
    errno = ENOMEM;
    caught_status([&] { perror_exit("malloc(%s)", long_name.c_str()); });
    EXPECT_EQ(std::strlen(e.buffer), sphere::exit_message_capacity - 1);
}

TEST(CodecExitDeathTest, StandaloneExitsEndTheProcess)
{
    // Null selects the exits that end the process. An earlier Embedded has already reset it in its
    // destructor, but the test does not depend on that.
    exitmessage = nullptr;
    // A negative status becomes process code 0 here, whereas the embedded exit above passes -1
    // through unchanged.
    EXPECT_EXIT(basic_exit(-3), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(basic_exit(5), testing::ExitedWithCode(5), "");
    EXPECT_EXIT(usage_exit(2, "bad %s\n", "flag"), testing::ExitedWithCode(2),
                "^shorten: bad flag\nshorten: for more information use: shorten -h\n$");
    EXPECT_EXIT(usage_exit(1, nullptr), testing::ExitedWithCode(1),
                "^shorten: for more information use: shorten -h\n$");
    EXPECT_EXIT(update_exit(1, "overflow of masktab[%d]\n", 33), testing::ExitedWithCode(1),
                "^shorten: overflow of masktab\\[33\\]\nshorten: version 2\\.00\nshorten: .*\n$");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            perror_exit("fopen(\"%s\", \"%s\")", "x", "r");
        },
        testing::ExitedWithCode(ENOENT), "^shorten: fopen\\(\"x\", \"r\"\\): No such file");
}

struct Step { int letter; const char *arg; };

// Runs the scanner to its end and records each letter with its argument. The strings are taken by
// value because argv needs writable characters that stay in place during the scan. They are gone
// on return, so each argument is stored as a strdup copy that the caller must free.
std::vector<Step> scan(std::vector<std::string> args, const char *optstring, int *end_index)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null follows the convention for argv and is not counted in the argc passed
    // below.
    argv.push_back(nullptr);
    std::vector<Step> steps;
    hs_resetopt();
    int c;
    while ((c = hs_getopt(static_cast<int>(args.size()), argv.data(), optstring)) != -1)
        steps.push_back({c, hs_optarg ? strdup(hs_optarg) : nullptr});
    *end_index = hs_optind;
    return steps;
}

TEST(HsGetopt, TableOfArgumentVectors)
{
    // A colon after a letter means that the option takes an argument, so b needs one and x does
    // not.
    const char *shorten_opts = "a:b:c:d:hlm:n:p:q:r:t:uv:x";
    struct Case {
        std::vector<std::string> args;
        std::vector<Step> expect;
        int end_index;
        const char *err;
    };
    // In the first row -b uses indexes 1 and 2 and -x uses 3, then the lone "-" at 4 stops the
    // scan, so the end index is 4. A "--" is stepped over before stopping, which gives 2. The
    // colon in "-x:" is reported as unknown although the option string contains colons.
    const std::vector<Case> cases = {
        {{"prog", "-b", "512", "-x", "-", "-"}, {{'b', "512"}, {'x', nullptr}}, 4, ""},
        {{"prog", "-b512"}, {{'b', "512"}}, 2, ""},
        {{"prog", "-xb", "512"}, {{'x', nullptr}, {'b', "512"}}, 3, ""},
        {{"prog", "-hl", "file"}, {{'h', nullptr}, {'l', nullptr}}, 2, ""},
        {{"prog", "--", "-x"}, {}, 2, ""},
        {{"prog", "name", "-x"}, {}, 1, ""},
        {{"prog"}, {}, 1, ""},
        {{"prog", "-k", "-x"}, {{'?', nullptr}, {'x', nullptr}}, 3,
         "prog: unknown option -k\n"},
        {{"prog", "-x:"}, {{'x', nullptr}, {'?', nullptr}}, 2, "prog: unknown option -:\n"},
        {{"prog", "-x", "-b"}, {{'x', nullptr}, {'?', nullptr}}, 3,
         "prog: missing argument after -b\n"},
    };
    for (const Case &c : cases) {
        int end = -1;
        testing::internal::CaptureStderr();
        std::vector<Step> got = scan(c.args, shorten_opts, &end);
        // The label is the first real argument. For the row with just "prog", 1 % 1 is 0, so the
        // program name is used and the index stays in range.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.args[1 % c.args.size()];
        // A wrong count has to stop the test here, since the loop below indexes expect by the size
        // of got.
        ASSERT_EQ(got.size(), c.expect.size()) << c.args[1 % c.args.size()];
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].letter, c.expect[i].letter);
            // EXPECT_STREQ takes two null pointers as equal, which covers options without an
            // argument.
            EXPECT_STREQ(got[i].arg, c.expect[i].arg);
            free(const_cast<char *>(got[i].arg));
        }
        EXPECT_EQ(end, c.end_index) << c.args[1 % c.args.size()];
    }
}

TEST(HsGetopt, ResetRestartsMidArgument)
{
    std::string a0 = "p", a1 = "-xu", a2 = "-u";
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    hs_resetopt();
    EXPECT_EQ(hs_getopt(3, argv, "xu"), 'x');
    // The scanner is now inside "-xu" with 'u' still to come. The reset has to drop that inner
    // position along with the index, so the next calls give x and u from "-xu", then u from "-u",
    // then -1.
    hs_resetopt();
    EXPECT_EQ(hs_optind, 0);
    EXPECT_EQ(hs_getopt(3, argv, "xu"), 'x'); // not the pending 'u'
    EXPECT_EQ(hs_getopt(3, argv, "xu"), 'u');
    EXPECT_EQ(hs_getopt(3, argv, "xu"), 'u');
    EXPECT_EQ(hs_getopt(3, argv, "xu"), -1);
}

} // namespace
