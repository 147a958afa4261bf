#include "framework/util/drawing.h"

#include "framework/BasicObject.h"
#include "framework/util/processSettings.h"
#include "framework/util/textEncodings.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace vq {

namespace {

constexpr size_t maxMeasured = 32767;
constexpr int defaultPixelSize = 16;
constexpr const char* defaultFace = "DejaVu Sans";

std::atomic<int> paddingX{0}, paddingY{0};

// FreeType faces are not safe for several threads: every use goes through this engine's lock.
class fontEngine {
public:
    static fontEngine& instance()
    {
        static fontEngine engine;
        return engine;
    }

    std::mutex lock;

    // The face for the record at its pixel size (under the lock); null when it cannot be opened.
    FT_Face face(const fontRecord& font)
    {
        if (!library)
            return nullptr;
        auto key = std::make_pair(font.faceFile, font.faceIndex);
        auto found = faces.find(key);
        FT_Face f = nullptr;
        if (found != faces.end()) {
            f = found->second;
        } else {
            if (FT_New_Face(library, font.faceFile.c_str(), font.faceIndex, &f) != 0)
                return nullptr;
            faces.emplace(key, f);
        }
        if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(font.pixelSize)) != 0)
            return nullptr;
        return f;
    }

    // fontconfig's best file for the face name, weight and slant.
    bool match(const std::string& family, bool bold, bool italic, std::string& file, int& index)
    {
        std::lock_guard g(lock);
        if (!config)
            return false;
        FcPattern* pattern = FcPatternCreate();
        if (!pattern)
            return false;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* best = FcFontMatch(config, pattern, &result);
        FcPatternDestroy(pattern);
        if (!best)
            return false;
        FcChar8* path = nullptr;
        int i = 0;
        bool ok = FcPatternGetString(best, FC_FILE, 0, &path) == FcResultMatch && path;
        if (ok) {
            file = reinterpret_cast<const char*>(path);
            if (FcPatternGetInteger(best, FC_INDEX, 0, &i) == FcResultMatch)
                index = i;
        }
        FcPatternDestroy(best);
        return ok;
    }

private:
    // A configuration of our own, so that nothing is left to the process-wide one.
    fontEngine()
    {
        config = FcInitLoadConfigAndFonts();
        if (FT_Init_FreeType(&library) != 0)
            library = nullptr;
    }
    ~fontEngine()
    {
        for (auto& f : faces)
            FT_Done_Face(f.second);
        if (library)
            FT_Done_FreeType(library);
        if (config)
            FcConfigDestroy(config);
    }

    FT_Library library = nullptr;
    FcConfig* config = nullptr;
    std::map<std::pair<std::string, int>, FT_Face> faces;
};

const fontRecord& defaultFont()
{
    static const fontHandle font = createFont(0, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, "");
    static const fontRecord none;
    return font ? *font : none;
}

const fontRecord& fontOf(const deviceContext& context)
{
    return context.font ? *context.font : defaultFont();
}

// One code point from UTF-16 (surrogate pairs joined); advances i.
uint32_t nextCodePoint(const char16_t* text, int count, int& i)
{
    uint32_t c = text[i++];
    if (c >= 0xD800 && c < 0xDC00 && i < count && text[i] >= 0xDC00 && text[i] < 0xE000)
        c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i++]) - 0xDC00);
    return c;
}

int roundAdvance(FT_Fixed advance)
{
    return int((advance + 0x8000) >> 16);
}

struct lineMetrics {
    int ascent = 0, height = 0;
};

lineMetrics metricsOf(FT_Face face)
{
    lineMetrics m;
    m.ascent = int((face->size->metrics.ascender + 32) >> 6);
    m.height = m.ascent + int((-face->size->metrics.descender + 32) >> 6);
    return m;
}

// Width and height of the text in the face (under the engine's lock).
bool measure(const fontRecord& font, const char16_t* text, int count, textSize& size)
{
    auto& engine = fontEngine::instance();
    std::lock_guard g(engine.lock);
    FT_Face face = engine.face(font);
    if (!face)
        return false;
    int width = 0;
    for (int i = 0; i < count;) {
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face, FT_Get_Char_Index(face, nextCodePoint(text, count, i)), FT_LOAD_DEFAULT,
                           &advance) == 0)
            width += roundAdvance(advance);
    }
    size.cx = width;
    size.cy = metricsOf(face).height;
    return true;
}

void blend(uint8_t* pixel, uint32_t colour, unsigned alpha)
{
    const unsigned channel[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};
    for (int c = 0; c < 3; ++c)
        pixel[c] = uint8_t((channel[c] * alpha + pixel[c] * (255 - alpha) + 127) / 255);
}

void fillRect(deviceContext& context, int x0, int y0, int x1, int y1, uint32_t colour)
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, context.width);
    y1 = std::min(y1, context.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            blend(context.pixel(x, y), colour, 255);
}

bool validCanvas(const deviceContext* context)
{
    return context && context->width > 0 && context->height > 0 &&
           context->pixels.size() >= size_t(context->width) * size_t(context->height) * 3;
}

// UTF-8 text with character references, as getTextExtent and drawText take it.
std::u16string convertText(const char* text)
{
    std::u16string wide;
    textToUtf16(text ? text : "", wide);
    if (wide.size() > maxMeasured)
        wide.resize(maxMeasured);
    return wide;
}

} // namespace

deviceContext::deviceContext(int w, int h)
    : width(std::max(w, 0)), height(std::max(h, 0)), pixels(size_t(width) * size_t(height) * 3, 0xFF)
{
}

fontHandle createFont(int height, int width, int escapement, int orientation, int weight,
                      bool italic, bool underline, bool strikeOut, uint8_t charSet,
                      uint8_t outputPrecision, uint8_t clipPrecision, uint8_t quality,
                      uint8_t pitchAndFamily, const char* faceName)
{
    auto font = std::make_shared<fontRecord>();
    font->height = height;
    font->width = width;
    font->escapement = escapement;
    font->orientation = orientation;
    font->weight = weight;
    font->italic = italic;
    font->underline = underline;
    font->strikeOut = strikeOut;
    font->charSet = charSet;
    font->outputPrecision = outputPrecision;
    font->clipPrecision = clipPrecision;
    font->quality = quality;
    font->pitchAndFamily = pitchAndFamily;
    if (faceName)
        std::strncpy(font->faceName, faceName, sizeof font->faceName - 1);
    font->pixelSize = height == 0 ? defaultPixelSize : std::min(std::abs(height), 4096);
    const std::string family = font->faceName[0] ? font->faceName : defaultFace;
    auto& engine = fontEngine::instance();
    if (!engine.match(family, weight >= 600, italic, font->faceFile, font->faceIndex))
        return nullptr;
    std::lock_guard g(engine.lock);
    if (!engine.face(*font))
        return nullptr;
    return font;
}

fontHandle selectFont(deviceContext& context, fontHandle font)
{
    return std::exchange(context.font, std::move(font));
}

int getTextExtent(deviceContext* context, const char* text, int, textSize* size)
{
    if (auto hook = getTextExtentCallback(); hook.function) {
        int w = 0, h = 0;
        if (!hook.function(0, text, &w, &h, hook.registeredValue))
            return 0;
        if (size) {
            size->cx = w;
            size->cy = h;
        }
        return 1;
    }
    const std::u16string wide = convertText(text);
    textSize measured;
    if (!measure(context ? fontOf(*context) : defaultFont(), wide.data(), int(wide.size()), measured))
        return 0;
    if (size) {
        size->cx = measured.cx + paddingX.load();
        size->cy = measured.cy + paddingY.load();
    }
    return 1;
}

int drawText(deviceContext* context, int x, int y, const char* text, int)
{
    const std::u16string wide = convertText(text);
    return drawTextWide(context, x, y, wide.data(), int(wide.size()));
}

int drawTextWide(deviceContext* context, int x, int y, const char16_t* text, int count)
{
    if (!validCanvas(context) || (!text && count > 0))
        return 0;
    const fontRecord& font = fontOf(*context);
    auto& engine = fontEngine::instance();
    std::lock_guard g(engine.lock);
    FT_Face face = engine.face(font);
    if (!face)
        return 0;
    const lineMetrics m = metricsOf(face);
    const int baseline = y + m.ascent;

    int width = 0;
    for (int i = 0; i < count;) {
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face, FT_Get_Char_Index(face, nextCodePoint(text, count, i)), FT_LOAD_DEFAULT,
                           &advance) == 0)
            width += roundAdvance(advance);
    }
    if (context->backgroundMode == BACKGROUND_OPAQUE)
        fillRect(*context, x, y, x + width, y + m.height, context->backgroundColour);

    int pen = x;
    for (int i = 0; i < count;) {
        const FT_UInt glyph = FT_Get_Char_Index(face, nextCodePoint(text, count, i));
        FT_Fixed advance = 0;
        if (FT_Get_Advance(face, glyph, FT_LOAD_DEFAULT, &advance) != 0)
            continue;
        if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) == 0) {
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            const int left = pen + face->glyph->bitmap_left;
            const int top = baseline - face->glyph->bitmap_top;
            for (unsigned r = 0; r < bitmap.rows; ++r) {
                const int py = top + int(r);
                if (py < 0 || py >= context->height)
                    continue;
                for (unsigned c = 0; c < bitmap.width; ++c) {
                    const int px = left + int(c);
                    if (px < 0 || px >= context->width)
                        continue;
                    unsigned alpha = 0;
                    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
                        alpha = bitmap.buffer[int(r) * bitmap.pitch + int(c)];
                    else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
                        alpha = (bitmap.buffer[int(r) * bitmap.pitch + int(c / 8)] >> (7 - c % 8)) & 1 ? 255 : 0;
                    if (alpha)
                        blend(context->pixel(px, py), context->textColour, alpha);
                }
            }
        }
        pen += roundAdvance(advance);
    }

    const int thickness = std::max(1, font.pixelSize / 14);
    if (font.underline) {
        int position = baseline + std::max(1, int(-face->underline_position * face->size->metrics.y_ppem /
                                                  std::max<int>(face->units_per_EM, 1)));
        fillRect(*context, x, position, x + width, position + thickness, context->textColour);
    }
    if (font.strikeOut) {
        int position = baseline - m.ascent * 3 / 10;
        fillRect(*context, x, position, x + width, position + thickness, context->textColour);
    }
    return 1;
}

bool setTextExtentPaddingX(int padding)
{
    paddingX = padding;
    return true;
}

bool setTextExtentPaddingY(int padding)
{
    paddingY = padding;
    return true;
}

int blitScaled(deviceContext* target, int x, int y, int width, int height, deviceContext* source,
               int, int sourceX, int sourceY, int sourceWidth, int sourceHeight, uint32_t operation)
{
    if (!validCanvas(target) || !validCanvas(source) || width <= 0 || height <= 0)
        return 0;
    const bool plain = width == sourceWidth && height == sourceHeight;
    if (plain) {
        sourceX = sourceY = 0;
        operation = RASTER_SRCCOPY;
    } else if (sourceWidth <= 0 || sourceHeight <= 0) {
        return 0;
    }
    auto apply = [operation](uint8_t* out, const uint8_t* in) {
        for (int c = 0; c < 3; ++c) {
            switch (operation) {
            case RASTER_SRCCOPY: out[c] = in[c]; break;
            case RASTER_SRCPAINT: out[c] = uint8_t(out[c] | in[c]); break;
            case RASTER_SRCAND: out[c] = uint8_t(out[c] & in[c]); break;
            case RASTER_SRCINVERT: out[c] = uint8_t(out[c] ^ in[c]); break;
            case RASTER_NOTSRCCOPY: out[c] = uint8_t(~in[c]); break;
            case RASTER_BLACKNESS: out[c] = 0; break;
            case RASTER_WHITENESS: out[c] = 0xFF; break;
            }
        }
    };
    switch (operation) {
    case RASTER_SRCCOPY: case RASTER_SRCPAINT: case RASTER_SRCAND: case RASTER_SRCINVERT:
    case RASTER_NOTSRCCOPY: case RASTER_BLACKNESS: case RASTER_WHITENESS:
        break;
    default:
        return 0;
    }
    for (int r = 0; r < height; ++r) {
        const int ty = y + r;
        const int sy = sourceY + int(int64_t(r) * (plain ? height : sourceHeight) / height);
        if (ty < 0 || ty >= target->height || sy < 0 || sy >= source->height)
            continue;
        for (int k = 0; k < width; ++k) {
            const int tx = x + k;
            const int sx = sourceX + int(int64_t(k) * (plain ? width : sourceWidth) / width);
            if (tx < 0 || tx >= target->width || sx < 0 || sx >= source->width)
                continue;
            apply(target->pixel(tx, ty), source->pixel(sx, sy));
        }
    }
    return 1;
}

void contentEngineLog(const char* text)
{
    useGlobalContentEngine(
        [text](void* engine) { static_cast<BasicObject*>(engine)->WriteLog(text ? text : ""); });
}

void contentEngineLogf(const char* format, ...)
{
    if (!format || !getGlobalContentEngine())
        return;
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    contentEngineLog(buffer);
}

} // namespace vq
