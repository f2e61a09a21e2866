/*
 * Checks name making, private file creation, base directory lookup, variable expansion, path
 * search and background commands against a real file system. EnvGuard objects set or clear the
 * environment variables that steer the calls, and TempDir supplies scratch directories, so a guard
 * has to be in place before the function under test runs. Strings returned without a caller's
 * buffer are heap storage, which the tests free. Tests that read diagnostics raise the global
 * debug_level, capture stderr and put the old level back before judging the text. Fatal paths are
 * run as death tests, in a child process.
 */
#include "zuna/files.h"

#include "support/env_guard.h"
#include "support/tempdir.h"
#include "zuna/host.h"
#include "zuna/tempfile_internal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

// The single byte "x" matters: the symlink test reads it back to prove that the file was not
// written to. An existing file is truncated first.
void touch(const std::string &path)
{
    std::ofstream(path) << "x";
}

bool exists(const std::string &path)
{
    // lstat looks at the link itself, so even a symlink whose target is missing counts as an
    // existing name.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(TempFiles, NamesLieInTheTemporaryDirectoryAndAreUnique)
{
    TempDir dir;
    EnvGuard env("ZUNA_TEMP_PATH", dir.path().c_str());
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        // With a null template the name starts with "zuna". The result is heap storage, so it is
        // copied into a string and freed at once, before any check can fail.
        char *n = e_temp_name(nullptr);
        ASSERT_NE(n, nullptr);
        std::string s = n;
        std::free(n);
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // does not scan the rest of the string.
        EXPECT_EQ(s.rfind(dir.path().string() + "/zuna", 0), 0u) << s;
        // One slash, then ten characters: "zuna" and the six that replace the X's. A directory of
        // 7 characters therefore gives a name of 18.
        EXPECT_EQ(s.size(), dir.path().string().size() + 1 + 10);
        EXPECT_FALSE(exists(s));  // tried, then removed
        names.insert(s);
    }
    // The set drops duplicates, so 50 entries mean that no name came up twice, although each was
    // already gone from the disk when the next was made.
    EXPECT_EQ(names.size(), 50u);

    char *named = e_temp_name("fooXXXXXX");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::string(named).rfind(dir.path().string() + "/foo", 0), 0u);
    std::free(named);
}

TEST(TempFiles, TemplateWithSlashIgnoresTheTemporaryDirectory)
{
    TempDir dir, other;
    EnvGuard env("ZUNA_TEMP_PATH", dir.path().c_str());
    // The template carries its own directory, so the name must appear under other even though the
    // variable points at dir.
    std::string tmpl = other.file("pathXXXXXX");
    char *n = e_temp_name(tmpl.c_str());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n).rfind(other.file("path"), 0), 0u);
    std::free(n);
    // Without the six X there is no unique name to make.
    EXPECT_EQ(e_temp_name(other.file("plain").c_str()), nullptr);
}

TEST(TempFiles, DefaultDirectoryIsUsrTmpOrTmp)
{
    EnvGuard env("ZUNA_TEMP_PATH", nullptr);
    char *n = e_temp_name(nullptr);
    ASSERT_NE(n, nullptr);
    std::string s = n;
    std::free(n);
    // Either directory is accepted, because which one is usable depends on the machine that runs
    // the test.
    EXPECT_TRUE(s.rfind("/usr/tmp/zuna", 0) == 0 || s.rfind("/tmp/zuna", 0) == 0) << s;
}

TEST(TempFiles, TempFileIsPrivateAndOpenForReadWrite)
{
    TempDir dir;
    EnvGuard env("ZUNA_TEMP_PATH", dir.path().c_str());
    char *name = nullptr;
    FILE *fp = e_temp_file(nullptr, &name);
    ASSERT_NE(fp, nullptr);
    ASSERT_NE(name, nullptr);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    // The mask removes the file type bits and leaves the permissions; 0600 lets only the owner
    // read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::fputs("abc", fp);
    // C requires a repositioning call between writing and reading on the same stream. It also
    // flushes "abc" and returns to its start.
    std::rewind(fp);
    // Four zeroed bytes for three characters, so the text is terminated for the string comparison.
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, fp), 3u);
    EXPECT_STREQ(buf, "abc");
    std::fclose(fp);
    unlink(name);
    std::free(name);
}

TEST(TempFiles, ExistingNamesAndPlantedSymlinksAreNeverOpened)
{
    TempDir dir;
    std::string victim = dir.file("victim");
    touch(victim);
    std::string link = dir.file("planted");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The link leads to an existing file, so a plain open would follow it and reach victim.
    // Creation has to fail on the link as well as on the file itself.
    EXPECT_LT(zq_create_exclusive(link.c_str()), 0);
    EXPECT_LT(zq_create_exclusive(victim.c_str()), 0);
    std::ifstream in(victim);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "x");
}

TEST(TempFiles, UnwritableDirectoryGivesNull)
{
    EnvGuard env("ZUNA_TEMP_PATH", "/nonexistent/dir/for/zuna");
    // A junk non-null value, so that the null check at the end shows that e_temp_file clears the
    // name on failure and does not just leave it alone.
    char *name = reinterpret_cast<char *>(1);
    EXPECT_EQ(e_temp_name(nullptr), nullptr);
    EXPECT_EQ(e_temp_file(nullptr, &name), nullptr);
    EXPECT_EQ(name, nullptr);
}

TEST(TempFiles, FailuresAreReportedWhenDebugging)
{
    EnvGuard env("ZUNA_TEMP_PATH", "/nonexistent/dir/for/zuna");
    // debug_level is global and would leak into later tests. Only EXPECT checks stand before the
    // restore, since an ASSERT could return early and skip it.
    int saved = debug_level;
    debug_level = 1;
    const std::string not_writable = "e_temp_name: file /nonexistent/dir/for/zuna/zuna";
    testing::internal::CaptureStderr();
    EXPECT_EQ(e_temp_name(nullptr), nullptr);
    std::string name_err = testing::internal::GetCapturedStderr();
    char *name = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(e_temp_file(nullptr, &name), nullptr);
    std::string file_err = testing::internal::GetCapturedStderr();
    debug_level = saved;

    // The name is the template with its six X filled in.
    EXPECT_EQ(name_err.rfind(not_writable, 0), 0u) << name_err;
    // The six filled-in characters are unknown, so the text is pinned by its prefix, its total
    // length and its last 14 characters, which are " not writable" and the newline.
    EXPECT_EQ(name_err.size(), not_writable.size() + 6 + std::strlen(" not writable\n"));
    EXPECT_EQ(name_err.substr(name_err.size() - 14), " not writable\n");
    // e_temp_file makes its name the same way, so both reports appear.
    size_t nl = file_err.find('\n');
    // This must stop the test: npos + 1 wraps to 0, and the substr below would then compare the
    // whole text.
    ASSERT_NE(nl, std::string::npos) << file_err;
    EXPECT_EQ(file_err.rfind(not_writable, 0), 0u) << file_err;
    EXPECT_EQ(file_err.substr(nl + 1), "e_temp_file: couldn't open file\n");
}

TEST(TempFilesDeathTest, TmpfileEndsTheProcessWhenNoFileCanBeMade)
{
    EnvGuard env("ZUNA_TEMP_PATH", "/nonexistent/dir/for/zuna");
    EXPECT_DEATH(zuna::tmpfile(), "QRV assertion failed: Cannot create temporary file!");
}

TEST(TempFiles, TmpfileIsAlreadyUnlinked)
{
    TempDir dir;
    EnvGuard env("ZUNA_TEMP_PATH", dir.path().c_str());
    FILE *fp = zuna::tmpfile();
    ASSERT_NE(fp, nullptr);
    // The directory is already empty while the stream is still open. The file lives on without a
    // name until fclose, so the write below must still work.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_GE(std::fputs("data", fp), 0);
    std::fclose(fp);
}

TEST(FileSearch, BaseDirectory)
{
    char buf[64];
    {
        EnvGuard env("ZUNA_BASE", nullptr);
        EXPECT_STREQ(get_zuna_base(buf, sizeof buf), "/usr/zuna");
    }
    {
        EnvGuard env("ZUNA_BASE", "");
        EXPECT_STREQ(get_zuna_base(buf, sizeof buf), "/usr/zuna");
    }
    {
        // Far longer than the 64 bytes of buf, so the fixed buffer must be refused, while a null
        // buffer makes the function allocate what it needs.
        std::string longbase(3000, 'b');
        EnvGuard env("ZUNA_BASE", longbase.c_str());
        EXPECT_EQ(get_zuna_base(buf, sizeof buf), nullptr);  // does not fit
        char *owned = get_zuna_base(nullptr, 0);
        EXPECT_EQ(owned, longbase);
        std::free(owned);
    }
}

TEST(FileSearch, BuildFilenameExpandsVariables)
{
    EnvGuard base("ZUNA_BASE", nullptr);
    EnvGuard home("ZQ_HOME", "/h");
    EnvGuard user("ZQ_USER", "me");
    EnvGuard unset("ZQ_UNSET", nullptr);
    // A variable name ends at the next '$' or '/'. An unset variable expands to nothing and leaves
    // both slashes around it, an empty name adds no slash, and an empty template still puts one
    // before the name.
    struct Case {
        const char *name, *tmpl, *expect;
    } cases[] = {
        {"x", "$ZUNA_BASE/lib/files", "/usr/zuna/lib/files/x"},
        {"", "$ZQ_HOME$ZQ_USER", "/hme"},
        {"f", "/a/$ZQ_UNSET/b", "/a//b/f"},
        {"f", "$ZQ_HOME/$ZQ_USER/d", "/h/me/d/f"},
        {"", "plain", "plain"},
        {"n", "", "/n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl);
        char out[256];
        EXPECT_STREQ(build_filename(out, sizeof out, c.name, c.tmpl), c.expect);
    }
    char tiny[4];
    // "/dir/name" needs 10 bytes with its terminator and tiny has 4; the result is null, not a
    // shortened path.
    EXPECT_EQ(build_filename(tiny, sizeof tiny, "name", "/dir"), nullptr);
    char out[64];
    EXPECT_STREQ(expandEnvVar(out, sizeof out, "ZQ_USER"), "me");
    EXPECT_STREQ(expandEnvVar(out, sizeof out, "ZQ_UNSET"), "");
    // ZUNA_BASE is unset here too, but it falls back to its built-in default where ZQ_UNSET gives
    // empty text.
    EXPECT_STREQ(expandEnvVar(out, sizeof out, "ZUNA_BASE"), "/usr/zuna");
}

TEST(FileSearch, FindsTheFirstReadableCandidateAlongThePath)
{
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    touch(dir.file("b/hdr"));
    touch(dir.file("a/both"));
    touch(dir.file("b/both"));
    // Empty elements at both ends of the path must neither stop the search nor produce a match.
    // "hdr" exists only in b and "both" in a and b, which shows that the search moves on and that
    // order decides.
    std::string path = "::" + dir.file("a") + ":" + dir.file("b") + ":";
    EnvGuard key("ZQ_SEARCH", nullptr);

    char out[512];
    EXPECT_EQ(std::string(find_zuna_file(out, sizeof out, "hdr", path.c_str(), "ZQ_SEARCH")),
              dir.file("b/hdr"));
    EXPECT_EQ(std::string(find_zuna_file(out, sizeof out, "both", path.c_str(), nullptr)),
              dir.file("a/both"));
    EXPECT_EQ(find_zuna_file(out, sizeof out, "missing", path.c_str(), nullptr), nullptr);

    // A set key overrides the default path, even when it finds nothing.
    {
        EnvGuard set("ZQ_SEARCH", dir.file("a").c_str());
        EXPECT_EQ(find_zuna_file(out, sizeof out, "hdr", path.c_str(), "ZQ_SEARCH"), nullptr);
    }
    // Absolute names are not searched.
    std::string abs = dir.file("b/hdr");
    char *owned = find_zuna_file(nullptr, 0, abs.c_str(), "/nowhere", nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(owned, abs);
    std::free(owned);
    // b/hdr exists but a/hdr does not, so a null result shows that the last part of an absolute
    // name is not looked up along the path.
    EXPECT_EQ(find_zuna_file(out, sizeof out, dir.file("a/hdr").c_str(), path.c_str(), nullptr),
              nullptr);
    // out may be the name's own storage.
    std::strcpy(out, "hdr");
    // a/hdr is tried first and fails, so the name is needed again for b. It must survive although
    // the result goes into the same storage.
    EXPECT_EQ(std::string(find_zuna_file(out, sizeof out, out, path.c_str(), nullptr)),
              dir.file("b/hdr"));
    // A result that does not fit fails cleanly.
    char tiny[8];
    EXPECT_EQ(find_zuna_file(tiny, sizeof tiny, "hdr", path.c_str(), nullptr), nullptr);
}

TEST(FileSearchDeathTest, MissingDefaultPathIsFatal)
{
    EnvGuard key("ZQ_SEARCH", nullptr);
    char out[64];
    // The key is unset and the default path is null, so there is nothing to search; this ends the
    // process instead of returning null.
    EXPECT_DEATH(find_zuna_file(out, sizeof out, "x", nullptr, "ZQ_SEARCH"),
                 "QRV assertion failed: find_zuna_file: default path is NULL");
}

TEST(FileSearch, ReportsItsSearchAboveLevelOne)
{
    int saved = debug_level;
    debug_level = 2;
    testing::internal::CaptureStderr();
    char out[64];
    find_zuna_file(out, sizeof out, "nothing_here", "/nonexistent", nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    debug_level = saved;
    EXPECT_EQ(err, "find_zuna_file: nothing_here not found\n");

    // The report names what was asked for, also when the result is written
    // over the name's own storage.
    TempDir dir;
    touch(dir.file("hdr"));
    char shared[512] = "hdr";
    debug_level = 2;
    testing::internal::CaptureStderr();
    find_zuna_file(shared, sizeof shared, shared, dir.path().c_str(), nullptr);
    err = testing::internal::GetCapturedStderr();
    debug_level = saved;
    EXPECT_EQ(err, "find_zuna_file: hdr found as " + dir.file("hdr") + "\n");
}

TEST(ExecCommand, RunsInTheBackgroundInItsOwnProcessGroup)
{
    TempDir dir;
    std::string out = dir.file("out");
    // A descriptor of ours that a child could inherit.
    int ours = open(dir.file("held").c_str(), O_CREAT | O_RDWR, 0600);
    // Descriptors 0 to 2 are the standard streams, which a child may rightly have open, so the
    // check needs a higher one.
    ASSERT_GE(ours, 3);
    std::string fd = std::to_string(ours);
    // The shell writes three values: field 5 of its /proc stat line, which is its process group,
    // then its own pid, then 1 or 0 for whether our descriptor is open in it. All go to a .tmp
    // file that mv renames last, so out appears only when complete.
    std::string cmd = "cut -d' ' -f5 /proc/$$/stat > " + out + ".tmp; echo $$ >> " + out +
                      ".tmp; if [ -e /proc/$$/fd/" + fd + " ]; then echo 1; else echo 0; fi >> " +
                      out + ".tmp; mv " + out + ".tmp " + out;
    exec_command(cmd.c_str());
    // The command runs in the background, so its result is polled for, at most 500 times 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && !exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(ours);
    std::ifstream in(out);
    // If out never appears, the reads leave these values as they are, and 0 against -1 and -1
    // against 0 fail both checks.
    long pgid = 0, pid = -1, inherited = -1;
    in >> pgid >> pid >> inherited;
    EXPECT_EQ(pgid, pid);
    EXPECT_EQ(inherited, 0);
}

} // namespace
