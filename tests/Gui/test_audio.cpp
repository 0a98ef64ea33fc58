// Sound requests played through SDL's "disk" audio driver, which writes the samples
// it plays into a file: a WAV request and the default sound give non-silent
// samples, the stop request empties the queue, and without a device nothing plays.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/DeviceRoot.h"
#include "Platform/Gui/Audio.h"
#include "Platform/Shell.h"

using namespace plat;

namespace {

// A 16-bit mono PCM WAV of a square wave.
void WriteWav(const std::filesystem::path& path, int rate, int samples)
{
    std::vector<int16_t> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        pcm[static_cast<size_t>(i)] = (i / 20) % 2 ? 6000 : -6000;
    const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * 2));
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// Counts the non-zero 16-bit samples the disk driver wrote.
size_t NonSilentSamples(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t loud = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, &bytes[i], 2);
        if (v > 1000 || v < -1000)
            ++loud;
    }
    return loud;
}

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() / ("kavro-audio-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir / "Windows");
        WriteWav(m_dir / "Windows" / "Alarm.wav", 11025, 2205);
        SetDeviceRoot(m_dir.string());
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIODELAY", "5", 1);
        StartShell();
    }
    void TearDown() override
    {
        StopAudio();
        StopShell();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        SetDeviceRoot("");
        std::filesystem::remove_all(m_dir);
    }
    // Plays one request on a fresh device writing into out; waits until it is played.
    void PlayInto(const std::filesystem::path& out, const char16_t* path, DWORD flags)
    {
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        ASSERT_TRUE(StartAudio());
        PlaySound(path, nullptr, flags);
        EXPECT_GT(QueuedAudioBytes(), 0u);
        for (int i = 0; i < 400 && QueuedAudioBytes() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(QueuedAudioBytes(), 0u);
        StopAudio();
    }
    std::filesystem::path m_dir;
};

TEST_F(AudioTest, FileAndDefaultSoundsAreNonSilent)
{
    const struct {
        const char* name;
        const char16_t* path;
        DWORD flags;
    } cases[] = {
        {"wav", u"\\Windows\\Alarm.wav", SND_ASYNC | SND_FILENAME | SND_NODEFAULT},
        {"default", u"\\Windows\\Missing.wav", SND_ASYNC | SND_FILENAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = m_dir / (std::string(c.name) + ".raw");
        PlayInto(out, c.path, c.flags);
        EXPECT_GT(NonSilentSamples(out), 1000u);
    }
}

TEST_F(AudioTest, StopEmptiesTheQueueAndNoDefaultPlaysNothing)
{
    setenv("SDL_DISKAUDIODELAY", "200", 1);  // slow: the sound is still queued
    setenv("SDL_DISKAUDIOFILE", (m_dir / "stop.raw").c_str(), 1);
    ASSERT_TRUE(StartAudio());
    PlaySound(u"\\Windows\\Alarm.wav", nullptr, SND_ASYNC | SND_FILENAME | SND_NODEFAULT);
    EXPECT_GT(QueuedAudioBytes(), 0u);
    PlaySound(nullptr, nullptr, 0);
    EXPECT_EQ(QueuedAudioBytes(), 0u);
    PlaySound(u"\\Windows\\Missing.wav", nullptr, SND_ASYNC | SND_FILENAME | SND_NODEFAULT);
    EXPECT_EQ(QueuedAudioBytes(), 0u);
    StopAudio();
    EXPECT_EQ(QueuedAudioBytes(), 0u);
}

}  // namespace
