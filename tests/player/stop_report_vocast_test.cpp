// vocast stopped with SIGUSR1 while a Tk peer holds the display program's
// name: the one report it sends, and what it leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "player/x_peers.h"
#include "player/xsend.h"
#include "vocast_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 8000;
constexpr int kSkip = kRate / 8; // -s 0.125
constexpr int kFrames = 2 * kRate; // 2 s played after the skip

class StopReportVocast : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server_.ok()) << server_.problem();
        ASSERT_TRUE(peer_.ok());
        write_file(dir_.file("f.raw"), shorts_bytes(ramp_values(0, kSkip + kFrames)));
        write_file(dir_.file("stereo.raw"), shorts_bytes(ramp_values(0, 2 * (kSkip + kFrames))));
    }

    VocastCall call(std::vector<std::string> extra, const char *name = "f.raw") const
    {
        VocastCall c;
        c.audio = "fake:" + fake_dir_ + ",speed=1";
        // Headerless data: the skip comes from the start time.
        c.args = {"-H", "-f", std::to_string(kRate), "-s", "0.125"};
        c.args.insert(c.args.end(), extra.begin(), extra.end());
        c.args.push_back(dir_.file(name));
        c.timeout_s = 20;
        return c;
    }

    void stop_and_check(std::vector<std::string> extra, const char *name = "f.raw");
    std::string stop_once(const std::vector<std::string> &extra, const char *name);
    std::vector<std::string> log() const { return read_lines(fake_dir_ + "/log"); }
    int writes() const
    {
        int n = 0;
        for (const std::string &l : log())
            n += l.rfind("write play", 0) == 0;
        return n;
    }
    // The moment the test first sees the nth write: no earlier than the write.
    Clock::time_point wait_for_writes(int n) const
    {
        for (int i = 0; i < 10000 && writes() < n; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        return Clock::now();
    }
    bool drained() const
    {
        for (const std::string &l : log())
            if (l == "drain play")
                return true;
        return false;
    }
    // Reports are evaluated in order: once a marker sent now has arrived, the
    // log holds everything vocast sent before it.
    std::string peer_log_after_marker() const
    {
        const std::string now = peer_.log();
        const int before = static_cast<int>(std::count(now.begin(), now.end(), '\n'));
        EXPECT_EQ(SendXmirelNoReply(nullptr, peer_.name().c_str(), nullptr, "set da_location -1"),
                  1);
        EXPECT_TRUE(peer_.wait_for_lines(before + 1, 5000)) << peer_.errors();
        return peer_.log();
    }

    XServer server_;
    WishPeer peer_{"xmirel"};
    TempDir dir_;
    std::string fake_dir_ = dir_.path().string(); // the device of the current run
};

// Plays with extra options, stops 0.7 s after the first write and checks
// the one report against the time the sound had been playing. What vocast
// does is checked on every run; the timing bounds, which a loaded machine
// can miss through the test's own lateness, must hold on one of three runs.
void StopReportVocast::stop_and_check(std::vector<std::string> extra, const char *name)
{
    extra.insert(extra.end(), {"-d", server_.display(), "-n", peer_.name()});
    std::string late;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fake_dir_ = dir_.file("run" + std::to_string(attempt));
        std::filesystem::create_directory(fake_dir_);
        late = stop_once(extra, name);
        if (late.empty() || testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(late, "");
}

// One run; returns which timing bound it missed, or "".
std::string StopReportVocast::stop_once(const std::vector<std::string> &extra, const char *name)
{
    const std::string before = peer_.log();
    const int lines = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    VocastCall c = call(extra, name);
    Clock::time_point first{}, stop{};
    c.on_start = [&](pid_t pid) {
        first = wait_for_writes(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        stop = Clock::now();
        kill(pid, SIGUSR1);
    };
    const VocastRun got = run_vocast(c);
    const auto ended = Clock::now();
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_FALSE(drained()) << "queued sound is cut off";

    EXPECT_TRUE(peer_.wait_for_lines(lines + 1, 5000));
    const std::string line = peer_.log().substr(before.size());
    EXPECT_EQ(line.rfind("da_location ", 0), 0u) << line;
    if (line.rfind("da_location ", 0) != 0)
        return "";
    const int reported = std::stoi(line.substr(12));
    EXPECT_EQ(line, "da_location " + std::to_string(reported) + "\n") << "one report only";

    std::string late;
    const auto exit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - stop).count();
    if (exit_ms > 100)
        late += "exit " + std::to_string(exit_ms) + " ms after the signal; ";
    // The device clock starts when the first write has gone through, about
    // when the test sees it; the driver sees the stop within one 10 ms poll.
    // The margins are that poll and the test's own latency.
    const double played_s = std::chrono::duration<double>(stop - first).count();
    const int expected = kSkip + static_cast<int>(played_s * kRate);
    if (reported < expected - kRate * 10 / 1000 || reported > expected + kRate * 30 / 1000)
        late += "reported " + std::to_string(reported) + ", expected about " +
                std::to_string(expected);
    return late;
}

TEST_F(StopReportVocast, ReportsThePositionPlayedAndEndsAtOnce)
{
    stop_and_check({});
}

TEST_F(StopReportVocast, StereoPositionCountsFramesNotValues)
{
    stop_and_check({"-c", "2"}, "stereo.raw");
}

TEST_F(StopReportVocast, AfterTheLastBlockNothingIsSent)
{
    // A file shorter than one block: its only block is the last.
    VocastCall c = call({"-e", "0.375", "-n", peer_.name()});
    c.on_start = [&](pid_t pid) {
        wait_for_writes(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGUSR1);
    };
    const VocastRun got = run_vocast(c);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(peer_log_after_marker(), "da_location -1\n");
}

TEST_F(StopReportVocast, WithoutANameTheRegistryIsUntouched)
{
    const auto before = registry_bytes();
    ASSERT_TRUE(before);
    VocastCall c = call({});
    c.on_start = [&](pid_t pid) {
        wait_for_writes(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(pid, SIGUSR1);
    };
    const VocastRun got = run_vocast(c);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(registry_bytes(), before);
    EXPECT_EQ(peer_log_after_marker(), "da_location -1\n");
}

TEST(StopReportVocastNoServer, UnreachableDisplayGivesTheConnectMessage)
{
    TempDir dir;
    write_file(dir.file("f.raw"), shorts_bytes(ramp_values(0, kFrames)));
    VocastCall c;
    c.audio = "fake:" + dir.path().string() + ",speed=1";
    c.args = {"-H", "-f", std::to_string(kRate), "-d", ":65000", "-n", "xmirel", dir.file("f.raw")};
    c.on_start = [&](pid_t pid) {
        for (int i = 0; i < 2000; ++i) {
            bool wrote = false;
            for (const std::string &l : read_lines(dir.file("log")))
                wrote |= l.rfind("write play", 0) == 0;
            if (wrote)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid, SIGUSR1);
    };
    const VocastRun got = run_vocast(c);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "default_xmirel_client: Cannot connect to X server :65000\n");
}

} // namespace
