// vocast stopped with SIGUSR1 while a display program (a Tk peer on the
// test's own X server) waits for the stop position.
#include "player/x_peers.h"
#include "vocast_runner.h"

namespace {

class VocastStop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.problem(); }

    // Sends SIGUSR1 ms milliseconds after the first write is seen in the device log. The wait for
    // that write gives up after 500 polls of 10 ms, about 5 s, and the signal is sent regardless.
    VocastRun stop_after(const std::vector<std::string> &args, int ms)
    {
        VocastCall c;
        c.audio = "fake:" + dir_.path().string();
        c.args = args;
        c.on_start = [&](pid_t pid) {
            for (int i = 0; i < 500 && !playing(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            kill(pid, SIGUSR1);
        };
        return run_vocast(c);
    }
    bool playing() const
    {
        for (auto &l : read_lines(dir_.file("log")))
            if (l.rfind("write play", 0) == 0)
                return true;
        return false;
    }
    // Counts device opens; one file takes one open, so this shows how many files started.
    int opens() const
    {
        int n = 0;
        for (auto &l : read_lines(dir_.file("log")))
            n += l == "open play";
        return n;
    }

    // Built before the test body runs and destroyed after it, so the server outlives the WishPeer
    // that a test creates.
    XServer server_;
    TempDir dir_;
};

} // namespace

TEST_F(VocastStop, FramesLeftReportThePositionOnce)
{
    WishPeer peer("xmirel");
    ASSERT_TRUE(peer.ok());
    std::string raw = dir_.file("f.raw");
    write_file(raw, shorts_bytes(std::vector<short>(48000, 0)));  // 3 s at 16 kHz
    // The file is named twice to show that a stop also keeps the second from opening. The 0.5 s
    // skip is 8000 frames at 16 kHz, and 400 ms of play adds about 6400, so a report near 14400 is
    // typical; the bounds below are much wider.
    VocastRun got = stop_after({"-H", "-s", "0.5", "-n", peer.name(), raw, raw}, 400);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(opens(), 1);
    ASSERT_TRUE(peer.wait_for_lines(1, 5000));
    std::string line = peer.log();
    ASSERT_EQ(line.rfind("da_location ", 0), 0u) << line;
    int at = std::atoi(line.c_str() + 12);
    // past the skip of 8000 frames, short of the first two blocks
    EXPECT_GE(at, 8000) << line;
    EXPECT_LE(at, 8000 + 16000) << line;
    // The first newline is also the last character, so there is a single line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one report only: " << line;
}

TEST_F(VocastStop, NothingLeftSendsNothing)
{
    WishPeer peer("xmirel");
    ASSERT_TRUE(peer.ok());
    std::string raw = dir_.file("f.raw");
    // 6000 frames last 375 ms, so the signal after 100 ms finds sound still playing but no frames
    // left to hand to the device. That second condition is what suppresses the report.
    write_file(raw, shorts_bytes(std::vector<short>(6000, 0)));  // within the first block
    VocastRun got = stop_after({"-H", "-n", peer.name(), raw}, 100);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_FALSE(peer.wait_for_lines(1, 300));
}
