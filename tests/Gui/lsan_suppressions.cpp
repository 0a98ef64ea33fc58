// LeakSanitizer suppressions of this test program: SDL's video subsystem keeps a few
// small blocks of its own after SDL_QuitSubSystem with the dummy driver (allocated
// inside libSDL2 while the window thread starts). Only SDL's library is named: a
// block allocated by our code directly has no libSDL2 frame and is still reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libSDL2-2.0.so\n";
}
