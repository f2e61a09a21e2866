/*
 * Exercises small utilities: line reading with a prompt, table search, the exit on failed
 * allocation, truth words and the version text. The line reader tests write their input and the
 * scripted answers to files, put the answers on descriptor 0 and compare captured standard error
 * with the prompt. Calls that end the process run in death tests, so the test program itself goes
 * on.
 */
#include "utils/allocfail.h"
#include "utils/libversion.h"
#include "utils/linereader.h"
#include "utils/truthword.h"
#include "utils/wordsearch.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kPrompt = "Warning: safe_fgets could not read and entire line\n"
                            "Do you want to (d) dump core or (c) continue? [d]  ";

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// Points standard input at a file for the life of the object. Answer files
// hold exactly the characters the test consumes, so stdin's buffer is empty
// again when it is restored.
class StdinFrom {
public:
    explicit StdinFrom(const std::string &path)
    {
        // The duplicate keeps the original input open while descriptor 0 is replaced; the
        // destructor restores it from here.
        saved_ = dup(0);
        const int fd = open(path.c_str(), O_RDONLY);
        dup2(fd, 0);
        close(fd);
        // An end-of-file mark left by an earlier read could otherwise stop stdin from reading the
        // new file.
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        dup2(saved_, 0);
        close(saved_);
        // Reading past the last answer sets the end-of-file mark, which must not carry over to the
        // restored input.
        clearerr(stdin);
    }
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int saved_;
};

// Both helpers reuse one fixed file name each, so a second call in the same test replaces the
// earlier text.
struct LineReader : testing::Test {
    TempDir dir;
    FILE *open_text(const std::string &text)
    {
        write_file(dir.file("lines"), text);
        return std::fopen(dir.file("lines").c_str(), "r");
    }
    std::string answers(const std::string &text)
    {
        write_file(dir.file("answers"), text);
        return dir.file("answers");
    }
};

// --- safe_fgets ------------------------------------------------------------

TEST_F(LineReader, LinesThatFitAreReturnedWithoutAPrompt)
{
    FILE *fp = open_text("hello\nabcdefgh\n");
    char buf[10];
    CaptureStderr();
    // Success hands back the caller's own buffer; end of input, tested below, gives null.
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "hello\n");
    // Nine characters ending in the newline fill the buffer exactly.
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "abcdefgh\n");
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    std::fclose(fp);
}

TEST_F(LineReader, LongLinePromptsAndContinuesOnC)
{
    // 20 characters: 9, prompt, 9, prompt, then the last 2 with the newline.
    FILE *fp = open_text("abcdefghijklmnopqrst\nnext\n");
    // One answer is used up per prompt, so the first long read takes "c" and the second takes "C".
    StdinFrom in(answers("cC"));
    char buf[10];
    CaptureStderr();
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(GetCapturedStderr(), kPrompt);
    // This capture spans three reads but must hold a single prompt: only "jklmnopqr" fills the
    // buffer without reaching a newline.
    CaptureStderr();
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "jklmnopqr");
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "st\n");
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "next\n");
    EXPECT_EQ(GetCapturedStderr(), kPrompt);
    std::fclose(fp);
}

TEST_F(LineReader, FullLastLineWithoutNewlinePrompts)
{
    // Nine characters fill the ten-byte buffer with no newline. The prompt is expected although
    // nothing follows, so a full buffer alone counts as a cut line.
    FILE *fp = open_text("abcdefghi");
    StdinFrom in(answers("c"));
    char buf[10];
    CaptureStderr();
    EXPECT_EQ(safe_fgets(buf, sizeof buf, fp), buf);
    EXPECT_STREQ(buf, "abcdefghi");
    EXPECT_EQ(GetCapturedStderr(), kPrompt);
    std::fclose(fp);
}

TEST_F(LineReader, TinyBuffersStayInBounds)
{
    FILE *fp = open_text("xyz\n");
    // A one-byte heap buffer: any look before its start is caught by ASan.
    auto one = std::make_unique<char[]>(1);
    // Preset to a nonzero value, so the check for the terminator proves that the call wrote it.
    one[0] = 'q';
    CaptureStderr();
    EXPECT_EQ(safe_fgets(one.get(), 1, fp), one.get());
    EXPECT_EQ(one[0], '\0');
    char untouched = 'q';
    // Sizes of zero and below must return null without writing even a terminator.
    EXPECT_EQ(safe_fgets(&untouched, 0, fp), nullptr);
    EXPECT_EQ(safe_fgets(&untouched, -5, fp), nullptr);
    EXPECT_EQ(untouched, 'q');
    EXPECT_EQ(GetCapturedStderr(), "");
    // Nothing was consumed.
    char buf[8];
    EXPECT_STREQ(safe_fgets(buf, sizeof buf, fp), "xyz\n");
    std::fclose(fp);
}

TEST_F(LineReader, AnyOtherAnswerDumpsCore)
{
    // "d", any other letter and end of input all abort.
    for (const char *answer : {"d", "x", ""}) {
        const std::string path = answers(answer);
        // The block runs in a child process. Its exit(0) is reached only if safe_fgets returns,
        // and that would fail the SIGABRT check.
        EXPECT_EXIT(
            {
                FILE *fp = open_text("a line that is too long\n");
                StdinFrom in(path);
                char buf[5];
                safe_fgets(buf, sizeof buf, fp);
                std::exit(0);
            },
            testing::KilledBySignal(SIGABRT), "safe_fgets could not read and entire line")
            << "answer '" << answer << "'";
    }
}

// --- strings_search --------------------------------------------------------

TEST(WordSearch, FindsEveryEntryAndNothingBetween)
{
    const char *abc[] = {"a", "b", "c"};
    EXPECT_EQ(strings_search(abc, 3, "c"), 2);
    EXPECT_EQ(strings_search(abc, 3, "a"), 0);
    // Sorts between "b" and "c", so ending up beside a neighbour must not count as a match.
    EXPECT_EQ(strings_search(abc, 3, "bb"), -1);

    // Every table length 1..9: each entry at its index, the gaps absent.
    const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "eel",
                                            "fox", "gnu", "hen", "ibis"};
    for (size_t n = 1; n <= words.size(); n++) {
        std::vector<const char *> table;
        for (size_t i = 0; i < n; i++)
            table.push_back(words[i].c_str());
        const int len = static_cast<int>(n);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(strings_search(table.data(), len, table[i]), static_cast<int>(i));
            // The added letter makes a word that falls in the gap after its entry: "antz" sorts
            // after "ant" and before "bee".
            const std::string after = words[i] + "z";
            EXPECT_EQ(strings_search(table.data(), len, after.c_str()), -1);
        }
        EXPECT_EQ(strings_search(table.data(), len, ""), -1);
        EXPECT_EQ(strings_search(table.data(), len, "zzz"), -1);
    }
}

TEST(WordSearch, EmptyTableIsNotRead)
{
    // With a null table, any element access would be invalid, so the length has to be tested
    // first.
    EXPECT_EQ(strings_search(nullptr, 0, "a"), -1);
    EXPECT_EQ(strings_search(nullptr, -3, "a"), -1);
}

// --- malloc_died -----------------------------------------------------------

TEST(AllocFail, ReportsSizeAndExitsWithMinusOne)
{
    // An exit status keeps only the low eight bits, so exiting with -1 is seen as 255.
    EXPECT_EXIT(malloc_died(4096), testing::ExitedWithCode(255),
                "^Malloc could not allocate memory of size 4096\n$");
    EXPECT_EXIT(malloc_died(-1), testing::ExitedWithCode(255),
                "^Malloc could not allocate memory of size -1\n$");
}

// --- truthword and the version text ----------------------------------------

TEST(TruthWord, OneIsTrueEverythingElseFalse)
{
    EXPECT_STREQ(TRUE_STRING, "TRUE");
    EXPECT_STREQ(FALSE_STRING, "FALSE");
    EXPECT_EQ(truthword(1), TRUE_STRING);
    // The value 2 tells a comparison with 1 from a plain nonzero test, and 256 has a low byte of
    // zero.
    for (int x : {0, 2, -1, 256})
        EXPECT_EQ(truthword(x), FALSE_STRING) << x;
}

TEST(LibVersion, SphereVersionText)
{
    EXPECT_STREQ(sp_version_str, "SPHERE Lib V2.6");
    EXPECT_EQ(sp_get_version(), sp_version_str);
}

} // namespace
