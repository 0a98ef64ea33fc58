// Sound playback: the shell's sound requests (Platform/Shell.h PlaySound) played
// through SDL audio. A request's WAV file is loaded with SDL_LoadWAV, converted to
// the device's format and queued; a new request first stops the sound playing; the
// stop request (no path) only stops; the default sound, which stands in for a
// missing file without SND_NODEFAULT, is a short tone made here.
//
// Threads: PlaySound may come from any thread; the player locks. StartAudio and
// StopAudio from the program's control thread (the presenter calls them).
#pragma once

namespace plat {

// Opens SDL's audio subsystem and a queued device and becomes the shell's sound
// player. False (requests then stay recorded only) when no device opens.
bool StartAudio();
// Detaches the player and closes the device.
void StopAudio();
// Bytes queued on the device and not yet played (0 when not started).
unsigned QueuedAudioBytes();

}  // namespace plat
