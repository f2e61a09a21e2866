// A fresh audio layer over the recording test device in a temporary
// directory, and readers for what the device logged and captured.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "player/audio.h"
#include "player/audio_testing.h"
#include "support/env_guard.h"
#include "support/tempdir.h"

using Settings = std::array<uint8_t, 132>;

// A file that cannot be opened gives no lines, so callers see an absent log as an empty one.
inline std::vector<std::string> read_lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline Settings parse_settings(const std::string &hex)
{
    Settings s{};
    // Stops after 132 bytes or at the last complete digit pair, and the remaining bytes stay 0:
    // "FF0" sets only s[0].
    for (size_t i = 0; i < s.size() && 2 * i + 1 < hex.size(); ++i)
        s[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return s;
}

// Settings the driver leaves unchanged, then the given big-endian words.
inline Settings settings_with(std::initializer_list<std::pair<size_t, uint32_t>> words)
{
    Settings s;
    s.fill(0xFF);
    // Each offset must leave room for four bytes, as nothing checks it. 16000 is stored as 00 00
    // 3E 80.
    for (auto [at, v] : words)
        for (int b = 0; b < 4; ++b)
            s[at + size_t(b)] = uint8_t(v >> (24 - 8 * b));
    return s;
}

// Selects the fake device with a manual clock, so queue estimates move only when a test calls
// advance_ms(). The log and the captured data are read from disk again on each call and so show
// the current state.
class FakeDevice : public ::testing::Test {
protected:
    void use(const std::string &options = "")
    {
        env_.reset();
        env_ = std::make_unique<EnvGuard>(
            "VOCAST_AUDIO", ("fake:" + dir_.path().string() + ",clock=manual" +
                             (options.empty() ? "" : "," + options)).c_str());
        audio_layer_reset();
    }
    void SetUp() override { use(); }
    void TearDown() override { audio_layer_reset(); }

    std::vector<std::string> log() const { return read_lines(dir_.file("log")); }
    std::vector<uint8_t> played() const { return read_bytes(dir_.file("play.raw")); }
    bool logged(const std::string &line) const
    {
        for (auto &l : log())
            if (l == line)
                return true;
        return false;
    }
    // The last settings record sent for the given side ("play" or "record").
    Settings last_settings(const std::string &side) const
    {
        std::string prefix = "setinfo " + side + " ";
        std::string hex;
        // Later matches overwrite earlier ones, which leaves the last record sent. If there is
        // none, the test fails and the settings returned are all zeros.
        for (auto &l : log())
            if (l.rfind(prefix, 0) == 0)
                hex = l.substr(prefix.size());
        EXPECT_FALSE(hex.empty()) << "no settings sent for " << side;
        return parse_settings(hex);
    }
    static void advance_ms(double ms) { ASSERT_TRUE(audio_device::fake_advance_clock(int64_t(ms * 1000))); }

    TempDir dir_;
    std::unique_ptr<EnvGuard> env_;
};
