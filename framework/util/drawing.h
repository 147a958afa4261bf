#pragma once
// Drawing helpers of the utility library: a canvas of our own standing for a device context
// (RGB24 pixels with a selected font, text colour and background mode), fonts made from the
// logical-font fields, text measured and drawn with FreeType on faces that fontconfig finds
// (default DejaVu Sans), stretched copies between canvases, and the content engine's log.
// No Qt: agent-side media code draws captions with these.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// A font made by createFont: the logical-font fields and the face chosen for them.
struct fontRecord {
    int height = 0, width = 0, escapement = 0, orientation = 0, weight = 400;
    bool italic = false, underline = false, strikeOut = false;
    uint8_t charSet = 0, outputPrecision = 0, clipPrecision = 0, quality = 0, pitchAndFamily = 0;
    char faceName[32] = {};
    int pixelSize = 16;     // |height|, or 16 for 0
    std::string faceFile;   // the file fontconfig matched
    int faceIndex = 0;
};
using fontHandle = std::shared_ptr<const fontRecord>;

// Background modes of a canvas.
constexpr int BACKGROUND_TRANSPARENT = 1;
constexpr int BACKGROUND_OPAQUE = 2;

// Raster operations of blitScaled.
constexpr uint32_t RASTER_SRCCOPY = 0x00CC0020;
constexpr uint32_t RASTER_SRCPAINT = 0x00EE0086;
constexpr uint32_t RASTER_SRCAND = 0x008800C6;
constexpr uint32_t RASTER_SRCINVERT = 0x00660046;
constexpr uint32_t RASTER_NOTSRCCOPY = 0x00330008;
constexpr uint32_t RASTER_BLACKNESS = 0x00000042;
constexpr uint32_t RASTER_WHITENESS = 0x00FF0062;

// Colours are 0x00BBGGRR.
struct deviceContext {
    deviceContext() = default;
    // A canvas of that size filled with white (sizes below 0 count as 0).
    deviceContext(int width, int height);
    int width = 0, height = 0;
    std::vector<uint8_t> pixels; // blue, green, red; rows top-down without padding
    fontHandle font;             // the selected font; null selects the default face
    uint32_t textColour = 0x000000;
    uint32_t backgroundColour = 0xFFFFFF;
    int backgroundMode = BACKGROUND_OPAQUE;
    uint8_t* pixel(int x, int y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
};

struct textSize {
    int cx = 0, cy = 0;
};

// height is the pixel size (its absolute value; 0 gives 16), weight 600 and above asks for a
// bold face; the face name is cut to 31 bytes, an empty one means DejaVu Sans. Width,
// escapement, orientation and the precision fields are kept but do not change the drawing.
// Null when no face can be opened.
fontHandle createFont(int height, int width, int escapement, int orientation, int weight,
                      bool italic, bool underline, bool strikeOut, uint8_t charSet,
                      uint8_t outputPrecision, uint8_t clipPrecision, uint8_t quality,
                      uint8_t pitchAndFamily, const char* faceName);
// Selects the font into the canvas; returns the one selected before.
fontHandle selectFont(deviceContext& context, fontHandle font);

// Width and height of the UTF-8 text (character references "&#...;" decoded, at most 32767
// characters measured) in the canvas's font, plus the extent padding. With a text-extent
// callback set, the callback measures instead (no padding): its false answer gives 0 and leaves
// the size alone. Nonzero on success. The length is not used.
int getTextExtent(deviceContext* context, const char* text, int length, textSize* size);
// Draws the UTF-8 text as getTextExtent measures it, the top-left of its cell at (x, y).
int drawText(deviceContext* context, int x, int y, const char* text, int length);
// Draws count UTF-16 code units: glyphs in the text colour, the cell filled with the background
// colour first when the background mode is opaque. Nonzero on success.
int drawTextWide(deviceContext* context, int x, int y, const char16_t* text, int count);
// Added to every extent measured with FreeType; both 0 unless set. True.
bool setTextExtentPaddingX(int padding);
bool setTextExtentPaddingY(int padding);

// Equal sizes: a plain copy of width x height from the source's origin, whatever the source
// position and operation. Different sizes: the source rectangle stretched (nearest neighbour)
// onto the target rectangle with the operation. Pixels outside either canvas are left out.
// Nonzero on success; 0 for an unknown operation or a missing canvas.
int blitScaled(deviceContext* target, int x, int y, int width, int height, deviceContext* source,
               int unused, int sourceX, int sourceY, int sourceWidth, int sourceHeight,
               uint32_t operation);

// The content engine (setGlobalContentEngine) is stored as a pointer to its BasicObject base:
// contentEngineLog hands the text to that object's WriteLog; without an engine it does nothing.
void contentEngineLog(const char* text);
// Formats with printf rules (into a buffer of the calling thread) and calls contentEngineLog.
void contentEngineLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vq
