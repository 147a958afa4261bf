#pragma once
// Base of the picture decoders that renderers draw from: the renderers attached, the picture
// size, and one age byte per 8x8 block telling the renderers which blocks changed since they
// last drew.
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

// What a decoder draws into. The decoder clears picture when every block must be drawn again.
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void SetParameter(int value) { parameter = value; }
    Renderer* next = nullptr;
    const uint8_t* picture = nullptr;
    int parameter = 0;
};

class Decoder {
public:
    explicit Decoder(int argument = 0);
    virtual ~Decoder() = default;
    // Counts the samples of the current picture into 65536 counters at
    // (V / 8) x 2048 + (U / 8) x 64 + Y / 4.
    virtual void ColourHistogram(uint32_t* counters) const = 0;
    virtual std::string InfoText() const { return ""; }
    virtual std::string StatisticsText() const { return ""; }
    // Stores the size, gives the age table one zeroed byte per 8x8 block and redraws.
    virtual void Resize(int width, int height);
    // Puts the renderer at the head of the list, hands it the renderer parameter and redraws.
    virtual void Attach(Renderer* renderer);
    // Unlinks the renderer; false (nothing changes) for one that is not attached.
    virtual bool Detach(Renderer* renderer);
    // Every block is drawn again: all ages and the counter 1, the renderers' pictures cleared,
    // then one counter step.
    virtual void Redraw() = 0;

    // Hands a new renderer parameter to every attached renderer.
    void SetRendererParameter(int value);
    int GetRendererParameter() const { return rendererParameter; }
    int GetWidth() const { return width; }
    int GetHeight() const { return height; }
    int GetFormatCode() const { return formatCode; }
    const std::vector<uint8_t>& GetAges() const { return ages; }
    int GetAgeCounter() const { return ageCounter; }
    Renderer* GetRenderers() const { return renderers; }

protected:
    void RedrawAll();
    // Blocks whose age is the counter XOR 0x80 take the counter; the counter advances.
    void StepAges();
    // The blocks of 8x8-block rows [firstRow, firstRow + rows) take the counter XOR 0x80.
    void MarkRows(int firstRow, int rows);

    Renderer* renderers = nullptr;
    int width = 0, height = 0;
    int rendererParameter = 1;
    int formatCode = 422;
    std::vector<uint8_t> ages;
    int ageCounter = 1;
    int argument;
    int table[16] = {};
};

} // namespace vq
