// Sound playback through SDL audio (see Audio.h).
#include "Platform/Gui/Audio.h"

#include <SDL.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "Platform/Shell.h"

namespace plat {

namespace {

// The device is opened at this rate, and the default tone is computed at it too; the two must
// match because the queue takes samples as they are.
constexpr int kRate = 22050;
constexpr int kDefaultToneHz = 880;
constexpr int kDefaultToneMs = 200;

// The player state that Play (from any thread), StartAudio, StopAudio and QueuedAudioBytes share
// under the mutex; device 0 means no device is open, and spec holds the format SDL actually
// opened.
struct Audio {
    std::mutex mutex;
    SDL_AudioDeviceID device = 0;
    SDL_AudioSpec spec{};
};

Audio& TheAudio()
{
    static Audio audio;
    return audio;
}

// The default sound in the device's format (16-bit mono, as opened).
std::vector<Uint8> DefaultTone()
{
    // 22050 * 200 / 1000 gives 4410 samples, so 8820 bytes of a 880 Hz sine at amplitude 8000 out
    // of the 16-bit range.
    const int samples = kRate * kDefaultToneMs / 1000;
    std::vector<Uint8> bytes(static_cast<size_t>(samples) * sizeof(Sint16));
    auto* out = reinterpret_cast<Sint16*>(bytes.data());
    for (int i = 0; i < samples; ++i)
        out[i] = static_cast<Sint16>(8000.0 * std::sin(2.0 * M_PI * kDefaultToneHz * i / kRate));
    return bytes;
}

// A WAV file converted to the device's format; empty when it cannot be read.
std::vector<Uint8> LoadConverted(const std::string& path, const SDL_AudioSpec& device)
{
    SDL_AudioSpec wav{};
    Uint8* buffer = nullptr;
    Uint32 length = 0;
    if (!SDL_LoadWAV(path.c_str(), &wav, &buffer, &length))
        return {};
    std::vector<Uint8> out;
    SDL_AudioCVT cvt;
    // A result of 0 means the WAV already has the device's format, a positive result means a
    // conversion is needed, and a negative one means SDL cannot convert, which leaves out empty.
    const int built = SDL_BuildAudioCVT(&cvt, wav.format, wav.channels, wav.freq, device.format,
                                        device.channels, device.freq);
    if (built == 0) {
        out.assign(buffer, buffer + length);
    } else if (built > 0 && length <= static_cast<Uint32>(INT32_MAX / std::max(1, cvt.len_mult))) {
        std::vector<Uint8> work(static_cast<size_t>(length) * static_cast<size_t>(cvt.len_mult));
        std::copy(buffer, buffer + length, work.begin());
        cvt.buf = work.data();
        cvt.len = static_cast<int>(length);
        if (SDL_ConvertAudio(&cvt) == 0)
            out.assign(work.begin(), work.begin() + cvt.len_cvt);
    }
    // Freed on every path once the load succeeded, since out holds its own copy.
    SDL_FreeWAV(buffer);
    return out;
}

void Play(const SoundRequest& request)
{
    Audio& a = TheAudio();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.device)
        return;
    // The queue is cleared before anything loads, so a stop request, an unreadable file or a
    // missing file without a default ends in silence.
    SDL_ClearQueuedAudio(a.device);  // a new sound stops the one playing
    std::vector<Uint8> samples;
    if (request.found && !request.mappedPath.empty())
        samples = LoadConverted(request.mappedPath, a.spec);
    else if (request.isDefault)
        samples = DefaultTone();
    if (samples.empty())
        return;
    SDL_QueueAudio(a.device, samples.data(), static_cast<Uint32>(samples.size()));
    // Unpauses the device, which SDL opens paused; later plays keep it running.
    SDL_PauseAudioDevice(a.device, 0);
}

}  // namespace

bool StartAudio()
{
    Audio& a = TheAudio();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        if (a.device)
            return true;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return false;
        SDL_AudioSpec want{};
        want.freq = kRate;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 1024;
        // No changes allowed: SDL converts to the hardware itself, so the queue
        // always takes 16-bit mono at kRate.
        a.device = SDL_OpenAudioDevice(nullptr, 0, &want, &a.spec, 0);
        if (!a.device) {
            // Balances the SDL_InitSubSystem above, so a failed start leaves the subsystem as it
            // found it.
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
    }
    SetSoundPlayer(Play);
    return true;
}

void StopAudio()
{
    // Detached before the device closes, so no new request reaches Play during shutdown.
    SetSoundPlayer(nullptr);
    Audio& a = TheAudio();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.device)
        return;
    SDL_CloseAudioDevice(a.device);
    a.device = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

unsigned QueuedAudioBytes()
{
    Audio& a = TheAudio();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.device ? SDL_GetQueuedAudioSize(a.device) : 0;
}

}  // namespace plat
