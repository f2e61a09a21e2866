/*
 * Checks that header items which name other files can be opened again, either as a header or as a
 * text stream, from a local path or through a copy program found on PATH. The tests write a small
 * FEA file carrying a marker item of 4242, store its path in a second header, ask for the file by
 * item name and look for the marker. Remote cases put a shell script called rcp first on PATH, and
 * its log shows whether it ran and where it was told to write. The script object has to stay alive
 * while the getters run, because its destructor puts PATH back.
 */
#include "zuna/genhd.h"
#include "zuna/fea.h"
#include "zuna/header_io.h"

#include "header_fixtures.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

class PathWithStandInCopy {
public:
    // A stand-in for the remote-copy program: it records its arguments and
    // copies the path part of its second argument, or fails when asked to.
    explicit PathWithStandInCopy(const TempDir &dir) : log_(dir.file("rcp.log"))
    {
        // An ofstream does not create directories, so bin has to exist before the script is
        // opened.
        std::filesystem::create_directories(dir.path() / "bin");
        std::string script = dir.file("bin/rcp");
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it is made executable. The log is opened with a single >, so it holds the
        // arguments of the latest run only. The expansion of the second argument drops the text up
        // to the first colon: speechhost:/tmp/a becomes /tmp/a.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > '" << log_ << "'\n"
                                 "[ -n \"$RCP_FAIL\" ] && { echo partial > \"$3\"; exit 1; }\n"
                                 "cp \"${2#*:}\" \"$3\"\n";
        chmod(script.c_str(), 0755);
        if (const char *p = std::getenv("PATH"))
            old_ = p;
        // The script's directory goes first so that it wins over an installed rcp. The old entries
        // stay behind it because the script itself needs cp.
        setenv("PATH", (dir.file("bin") + ":" + old_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~PathWithStandInCopy()
    {
        setenv("PATH", old_.value_or("/usr/bin:/bin").c_str(), 1);
        // A failed ASSERT leaves a test early, so the switch is cleared here as well and cannot
        // make later copies fail.
        unsetenv("RCP_FAIL");
    }
    std::string log() const
    {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string log_;
    std::optional<std::string> old_;
};

// The temporary name the copy program was given (its third argument).
std::string copied_to(const std::string &log)
{
    // The log has one argument per line. For "--", source and target, a moves to the end of the
    // first line, then to the end of the second, and the text from there to the next newline is
    // the target.
    size_t a = log.find('\n');
    a = log.find('\n', a + 1);
    size_t b = log.find('\n', a + 1);
    return log.substr(a + 1, b - a - 1);
}

bool exists(const std::string &path)
{
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::string write_zuna_file(const TempDir &dir, const char *name)
{
    Header hd(new_header(FT_FEA));
    set_long_item(hd.get(), "marker", 4242);
    add_fea_fld("x", 1, 0, nullptr, FLOAT, nullptr, hd.get());
    std::string path = dir.file(name);
    FILE *fp = std::fopen(path.c_str(), "w");
    write_header(hd.get(), fp);
    std::fclose(fp);
    return path;
}

TEST(NamedFiles, LocalEfileAndAfile)
{
    TempDir dir;
    std::string zpath = write_zuna_file(dir, "ref.fea");
    std::string tpath = dir.file("notes.txt");
    std::ofstream(tpath) << "hello\n";

    Header hd(new_header(FT_FEA));
    add_genhd_efile("ref", zpath.c_str(), hd.get());
    add_genhd_afile("notes", tpath.c_str(), hd.get());

    Header ref(get_genhd_efile("ref", hd.get()));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(get_genhd_val_l("marker", ref.get(), 0), 4242);

    FILE *fp = get_genhd_afile("notes", hd.get());
    ASSERT_NE(fp, nullptr);
    char line[16] = {};
    EXPECT_NE(std::fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "hello\n");
    std::fclose(fp);

    // Absent, of another type, or naming a missing file: null.
    EXPECT_EQ(get_genhd_efile("none", hd.get()), nullptr);
    // Each getter accepts only its own item type, so an item that exists under the right name
    // still gives null through the other one.
    EXPECT_EQ(get_genhd_efile("notes", hd.get()), nullptr);
    EXPECT_EQ(get_genhd_afile("ref", hd.get()), nullptr);
    add_genhd_afile("gone", dir.file("gone").c_str(), hd.get());
    EXPECT_EQ(get_genhd_afile("gone", hd.get()), nullptr);
}

TEST(NamedFiles, RemoteCopyRunsWithoutAShellAndCleansUp)
{
    TempDir dir;
    PathWithStandInCopy rcp(dir);
    std::string zpath = write_zuna_file(dir, "remote.fea");
    Header hd(new_header(FT_FEA));
    std::string value = "speechhost:" + zpath;
    add_genhd_efile("ref", value.c_str(), hd.get());

    Header ref(get_genhd_efile("ref", hd.get()));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(get_genhd_val_l("marker", ref.get(), 0), 4242);
    std::string log = rcp.log();
    // The compared length is 3 for "--" and its newline, then the value, then 1 for its newline.
    // The "--" ends option parsing, and the value arrives whole, host included.
    EXPECT_EQ(log.substr(0, 3 + value.size() + 1), "--\n" + value + "\n");
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(copied_to(log).rfind("/tmp/genhd", 0), 0u);
    EXPECT_FALSE(exists(copied_to(log)));

    std::string tpath = dir.file("t.txt");
    std::ofstream(tpath) << "remote text\n";
    std::string tvalue = "speechhost:" + tpath;
    add_genhd_afile("notes", tvalue.c_str(), hd.get());
    FILE *fp = get_genhd_afile("notes", hd.get());
    ASSERT_NE(fp, nullptr);
    // The second run overwrote the log, so the name found here is that of the text copy.
    EXPECT_FALSE(exists(copied_to(rcp.log())));  // unlinked while open
    char line[32] = {};
    EXPECT_NE(std::fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "remote text\n");
    std::fclose(fp);
}

TEST(NamedFiles, FailedOrHostileCopiesGiveNullAndLeaveNoFile)
{
    TempDir dir;
    PathWithStandInCopy rcp(dir);
    std::string zpath = write_zuna_file(dir, "remote.fea");
    Header hd(new_header(FT_FEA));
    std::string value = "speechhost:" + zpath;
    add_genhd_efile("ref", value.c_str(), hd.get());

    setenv("RCP_FAIL", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_genhd_efile("ref", hd.get()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_genhd_efile: problem getting file " + value + " from host speechhost.\n");
    // The script wrote "partial" to its target before failing, so there was a file to remove.
    EXPECT_FALSE(exists(copied_to(rcp.log())));
    unsetenv("RCP_FAIL");

    // A host that would read as an option never reaches the copy program.
    std::ofstream(dir.file("rcp.log")) << "untouched";
    const std::string hostile = "-oProxyCommand=x:" + zpath;
    add_genhd_afile("bad", hostile.c_str(), hd.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_genhd_afile("bad", hd.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("get_genhd_afile: problem getting file"),
              std::string::npos);
    // A run of the script would have replaced this text with its arguments.
    EXPECT_EQ(rcp.log(), "untouched");
}

TEST(NamedFiles, TextBeforeTheFirstColonIsTheHost)
{
    TempDir dir;
    PathWithStandInCopy rcp(dir);
    // The directory name puts a colon inside a local path: for /tmp/a/d:/ref.fea the host part is
    // /tmp/a/d.
    std::filesystem::create_directories(dir.path() / "d:");
    std::string zpath = write_zuna_file(dir, "d:/ref.fea");
    Header hd(new_header(FT_FEA));
    // Its host part would be a path: refused, the local file is not read.
    add_genhd_efile("ref", zpath.c_str(), hd.get());
    std::ofstream(dir.file("rcp.log")) << "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_genhd_efile("ref", hd.get()), nullptr);
    std::string host = zpath.substr(0, zpath.find(':'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_genhd_efile: problem getting file " + zpath + " from host " + host + ".\n");
    EXPECT_EQ(rcp.log(), "untouched");
}

// GoogleTest runs suites whose names end in DeathTest before the others, which keeps the forked
// children away from threads that other tests start.
TEST(NamedFilesDeathTest, NullArguments)
{
    EXPECT_DEATH(get_genhd_efile("x", nullptr), "Bad args in get_genhd_efile");
    EXPECT_DEATH(get_genhd_afile(nullptr, nullptr), "Bad args in get_genhd_afile");
}

} // namespace
