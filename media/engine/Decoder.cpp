// The decoder base (renderers, block ages) and the planar 4:2:2 decoder.
#include "media/Decoder.h"
#include "media/PlaneDecoder.h"

namespace vq {

Decoder::Decoder(int argument) : argument(argument) {}

void Decoder::Resize(int w, int h)
{
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    ages.assign(size_t(width) * size_t(height) / 64, 0);
    Redraw();
}

void Decoder::Attach(Renderer* renderer)
{
    if (!renderer)
        return;
    renderer->next = renderers;
    renderers = renderer;
    renderer->SetParameter(rendererParameter);
    renderer->picture = nullptr;
    Redraw();
}

bool Decoder::Detach(Renderer* renderer)
{
    for (Renderer** at = &renderers; *at; at = &(*at)->next)
        if (*at == renderer) {
            *at = renderer->next;
            renderer->next = nullptr;
            return true;
        }
    return false;
}

void Decoder::SetRendererParameter(int value)
{
    if (value == rendererParameter)
        return;
    rendererParameter = value;
    for (Renderer* r = renderers; r; r = r->next)
        r->SetParameter(value);
}

void Decoder::RedrawAll()
{
    ageCounter = 1;
    for (uint8_t& age : ages)
        age = 1;
    for (Renderer* r = renderers; r; r = r->next)
        r->picture = nullptr;
    StepAges();
}

void Decoder::StepAges()
{
    const uint8_t fresh = uint8_t(ageCounter ^ 0x80);
    for (uint8_t& age : ages)
        if (age == fresh)
            age = uint8_t(ageCounter);
    ageCounter = (ageCounter + 1) % 256;
}

void Decoder::MarkRows(int firstRow, int rows)
{
    const int columns = width / 8;
    const int allRows = height / 8;
    for (int row = firstRow < 0 ? 0 : firstRow; row < firstRow + rows && row < allRows; ++row)
        for (int x = 0; x < columns; ++x)
            ages[size_t(row) * size_t(columns) + size_t(x)] = uint8_t(ageCounter ^ 0x80);
}

void PlaneDecoder::Resize(int w, int h)
{
    frame.assign(size_t(w > 0 ? w : 0) * size_t(h > 0 ? h : 0) * 2, 128);
    Decoder::Resize(w, h);
}

void PlaneDecoder::ColourHistogram(uint32_t* counters) const
{
    if (!counters || frame.empty())
        return;
    const size_t luma = size_t(width) * size_t(height);
    const uint8_t* y = frame.data();
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 2;
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width / 2; ++x) {
            const size_t c = size_t(row) * size_t(width / 2) + size_t(x);
            const uint32_t base = uint32_t(v[c] / 8) * 2048 + uint32_t(u[c] / 8) * 64;
            ++counters[base + y[size_t(row) * size_t(width) + size_t(2 * x)] / 4];
            ++counters[base + y[size_t(row) * size_t(width) + size_t(2 * x + 1)] / 4];
        }
}

} // namespace vq
