// kavro-artgen: draws the client's pictures and writes the resource pack
// "GraphicsDLL.dll" (and the progress strip as a C++ source for the client library).
//
//   kavro-artgen PACK_PATH STRIP_CPP_PATH
//
// Everything is drawn with SDL2 primitives and DejaVu letters at fixed positions, so
// two runs give the same bytes. Type icons are letter badges in the project's own
// colours. Pictures are PNG; the lookup type stays "GIF" (the decoder sniffs).
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/ResourcePack.h"

namespace {

// Resource ids: must match Resources.cpp of the client (checked by its tests).
constexpr int kImageCount = 23;
// Small pictures take ids from 192 upward, so index 22 gets 214. Large pictures take 400 plus the
// index, except index 0, which gets 186; so index 1 gets 401 and index 22 gets 422.
uint32_t SmallId(int index) { return 192u + static_cast<uint32_t>(index); }
uint32_t LargeId(int index) { return index == 0 ? 186u : 400u + static_cast<uint32_t>(index); }
constexpr uint32_t kPlaceholder = 10003;
constexpr uint32_t kIconGroup = 2050;

struct Rgb {
    Uint8 r, g, b;
};

// The project's colours for the account-type badges (6-15).
constexpr Rgb kBadgeColours[10] = {
    {59, 89, 152}, {200, 60, 50}, {40, 40, 40}, {0, 120, 215}, {90, 140, 60},
    {110, 50, 160}, {220, 110, 20}, {30, 110, 120}, {70, 90, 200}, {120, 120, 120},
};
// Paired by position with kBadgeColours: image index i (6-15) uses entry i - 6 of both, so index 6
// draws 'F' on the first colour.
constexpr char kBadgeLetters[10] = {'F', 'G', 'A', 'W', 'H', 'Y', 'O', 'E', 'X', 'P'};

// A non-empty KAVRO_FONT_DIR replaces the default directory; an unset or empty one falls back to
// it.
std::string FontPath(bool bold)
{
    const char* env = std::getenv("KAVRO_FONT_DIR");
    const std::string dir = env && *env ? env : "/usr/share/fonts/truetype/dejavu";
    return dir + (bold ? "/DejaVuSans-Bold.ttf" : "/DejaVuSans.ttf");
}

// 32-bit ARGB with every pixel fully transparent, so whatever no shape covers, such as the cut
// badge corners, stays clear in the PNG.
SDL_Surface* Canvas(int w, int h)
{
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, 0, 0, 0, 0));  // transparent
    return s;
}

void Box(SDL_Surface* s, int x, int y, int w, int h, Rgb c)
{
    SDL_Rect r{x, y, w, h};
    SDL_FillRect(s, &r, SDL_MapRGBA(s->format, c.r, c.g, c.b, 255));
}

// A rounded square: a box with its corners cut by one step per quarter radius.
void Badge(SDL_Surface* s, int size, Rgb c)
{
    // Worked for size 32: cut is 4. The top rows run from x 4 width 24 (row 0) to x 1 width 30
    // (row 3), the body fills rows 4-27, and the bottom rows mirror the top, ending at x 4 width
    // 24 on row 31.
    const int cut = size / 8;
    for (int i = 0; i < cut; ++i)
        Box(s, cut - i, i, size - 2 * (cut - i), 1, c);
    Box(s, 0, cut, size, size - 2 * cut, c);
    for (int i = 0; i < cut; ++i)
        Box(s, i + 1, size - cut + i, size - 2 * (i + 1), 1, c);
}

// The bold font is opened and closed on each call. When it cannot be opened, nothing is drawn and
// no error is reported. The text is centred on (cx, cy) and blended, so its smoothed edges mix
// with the badge below.
void Letters(SDL_Surface* s, const std::string& text, int px, Rgb c, int cx, int cy)
{
    TTF_Font* font = TTF_OpenFont(FontPath(true).c_str(), px);
    if (!font)
        return;
    SDL_Surface* t = TTF_RenderUTF8_Blended(font, text.c_str(), SDL_Color{c.r, c.g, c.b, 255});
    if (t) {
        SDL_Rect to{cx - t->w / 2, cy - t->h / 2, t->w, t->h};
        SDL_SetSurfaceBlendMode(t, SDL_BLENDMODE_BLEND);
        SDL_BlitSurface(t, nullptr, s, &to);
        SDL_FreeSurface(t);
    }
    TTF_CloseFont(font);
}

void Triangle(SDL_Surface* s, int w, int h, bool up, Rgb c)
{
    for (int row = 0; row < h; ++row) {
        // For the 10 x 8 arrow pointing up, row 0 spans 1 px and row 7 spans 10; pointing down
        // reverses the order. The max keeps one pixel where the division gives 0.
        const int span = up ? (row + 1) * w / h : (h - row) * w / h;
        Box(s, (w - span) / 2, row, std::max(span, 1), 1, c);
    }
}

std::vector<uint8_t> Png(SDL_Surface* s)
{
    // Encodes into a 1 MiB memory buffer, then shrinks the vector to the stream's final position.
    // The surface is freed here, so callers must not use it afterwards. An encoding failure ends
    // the program with status 1.
    std::vector<uint8_t> bytes(1 << 20);
    SDL_RWops* rw = SDL_RWFromMem(bytes.data(), static_cast<int>(bytes.size()));
    if (IMG_SavePNG_RW(s, rw, 0) != 0) {
        std::fprintf(stderr, "kavro-artgen: PNG encoding failed: %s\n", IMG_GetError());
        std::exit(1);
    }
    bytes.resize(static_cast<size_t>(SDL_RWtell(rw)));
    SDL_RWclose(rw);
    SDL_FreeSurface(s);
    return bytes;
}

// One picture of an image index at an icon size (32 or 64).
std::vector<uint8_t> Picture(int index, int size)
{
    const Rgb white{255, 255, 255};
    const Rgb blue{16, 64, 128};
    // Splash pictures are three icon sizes square. At size 32 the canvas is 96 x 96, the four
    // 10-px squares sit at x 16, 32, 48 and 64 on row 64, and "Kavro" is 21 px high, centred at
    // (48, 32).
    if (index >= 0 && index <= 3) {
        // Splash pictures: a band of four squares, the index-th one lit.
        SDL_Surface* s = Canvas(size * 3, size * 3);
        Badge(s, size * 3, blue);
        for (int i = 0; i < 4; ++i)
            Box(s, size / 2 + i * size / 2, size * 2, size / 3, size / 3,
                i == index ? Rgb{250, 200, 60} : white);
        Letters(s, "Kavro", size * 2 / 3, white, size * 3 / 2, size);
        return Png(s);
    }
    SDL_Surface* s = Canvas(size, size);
    if (index == 4) {
        Badge(s, size, blue);
        Letters(s, "K", size * 2 / 3, white, size / 2, size / 2);
    } else if (index == 5) {
        // At size 32 both white bars are 5 px thick and 16 px long and cross at the centre.
        Badge(s, size, Rgb{40, 160, 80});
        Box(s, size / 2 - size / 12, size / 4, size / 6, size / 2, white);
        Box(s, size / 4, size / 2 - size / 12, size / 2, size / 6, white);
    } else if (index >= 6 && index <= 15) {
        Badge(s, size, kBadgeColours[index - 6]);
        Letters(s, std::string(1, kBadgeLetters[index - 6]), size * 5 / 8, white, size / 2, size / 2);
    } else if (index == 20 || index == 21) {
        SDL_FreeSurface(s);
        s = Canvas(10, 8);  // arrows stay within the 10-px scroll band
        Triangle(s, 10, 8, index == 20, Rgb{16, 64, 128});
    } else {
        Badge(s, size, Rgb{150, 170, 190});
        Box(s, size / 3, size / 3, size / 3, size / 3, white);
    }
    return Png(s);
}

std::vector<uint8_t> ProgressStrip()
{
    // Four 32-px frames side by side. In frame f the dots sit at x f*32 + 4, 11, 18 and 25 on row
    // 13, and dot f is lit; frame 2 lights the dot at x 82.
    SDL_Surface* s = Canvas(4 * 32, 32);
    for (int frame = 0; frame < 4; ++frame)
        for (int dot = 0; dot < 4; ++dot)
            Box(s, frame * 32 + 4 + dot * 7, 13, 5, 5,
                dot == frame ? Rgb{49, 106, 197} : Rgb{190, 200, 215});
    return Png(s);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

bool WriteStripSource(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::trunc);
    out << "// Generated by kavro-artgen: the progress animation, bitmap 1150 (PNG).\n"
           "#include <cstddef>\n\nnamespace kavro {\n\nextern const unsigned char kProgressStripPng[] = {";
    // Sixteen decimal bytes per line, each followed by a comma; the size constant gives the
    // array's length to the client.
    for (size_t i = 0; i < bytes.size(); ++i)
        out << (i % 16 ? " " : "\n    ") << static_cast<unsigned>(bytes[i]) << ",";
    out << "\n};\nextern const size_t kProgressStripPngSize = " << bytes.size()
        << ";\n\n}  // namespace kavro\n";
    return out.good();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kavro-artgen PACK_PATH STRIP_CPP_PATH\n");
        return 2;
    }
    // TTF must be ready before any picture is drawn, because Letters opens its fonts through it.
    if (TTF_Init() != 0) {
        std::fprintf(stderr, "kavro-artgen: %s\n", TTF_GetError());
        return 1;
    }
    std::vector<plat::respack::Item> items;
    {
        SDL_Surface* icon = Canvas(32, 32);
        Badge(icon, 32, Rgb{16, 64, 128});
        Letters(icon, "K", 22, Rgb{255, 255, 255}, 16, 16);
        // Order in the pack: the icon group, 23 small pictures, 23 large ones, then the
        // placeholder drawn by Picture's last branch at 32 px.
        items.push_back({"GROUP_ICON", kIconGroup, Png(icon)});
    }
    for (int i = 0; i < kImageCount; ++i)
        items.push_back({"GIF", SmallId(i), Picture(i, 32)});
    for (int i = 0; i < kImageCount; ++i)
        items.push_back({"GIF", LargeId(i), Picture(i, 64)});
    items.push_back({"GIF", kPlaceholder, Picture(-1, 32)});
    const std::vector<uint8_t> strip = ProgressStrip();
    // Because of &&, the strip source is written only after the pack has been written
    // successfully.
    const bool ok = WriteFile(argv[1], plat::respack::Build(items)) && WriteStripSource(argv[2], strip);
    TTF_Quit();
    if (!ok) {
        std::fprintf(stderr, "kavro-artgen: cannot write the output\n");
        return 1;
    }
    return 0;
}
