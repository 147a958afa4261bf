#include "framework/util/mediaSamples.h"

#include "core/util/platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vq {

namespace {

struct videoFormat {
    int width, height;
};
constexpr videoFormat videoFormats[] = {
    {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}, {320, 240}, {640, 480}, {800, 600},
};
constexpr int videoFormatCount = int(sizeof videoFormats / sizeof videoFormats[0]);

int16_t saturate16(int32_t v)
{
    return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

// Upsampling by N: works from the last pair backwards, reading both samples of a pair before
// writing its N outputs, so the output may be the input itself (position N * i is never below
// i + 2 for N >= 2, so no input still to be read is overwritten).
template <int N> int upsample(const int16_t* input, int16_t* output, int count)
{
    if (!input || !output || count < 1)
        return 0;
    const int16_t last = input[count - 1];
    int16_t* tail = output + size_t(N) * size_t(count - 1);
    for (int k = 0; k < N; ++k)
        tail[k] = last;
    for (int i = count - 2; i >= 0; --i) {
        const int32_t a = input[i], b = input[i + 1];
        int16_t* o = output + size_t(N) * size_t(i);
        o[0] = int16_t(a);
        for (int k = 1; k < N; ++k)
            o[k] = int16_t((a * (N - k) + b * k) / N);
    }
    return N * count;
}

constexpr colourTables::yuvToRgb makeYuvTables()
{
    colourTables::yuvToRgb t{};
    for (int i = 0; i < 256; ++i) {
        const double x = i - 128;
        t.redFromV[i] = int16_t(x * 1.370705);
        t.greenFromV[i] = int16_t(x * 0.698001);
        t.greenFromU[i] = int16_t(x * 0.337633);
        t.blueFromU[i] = int16_t(x * 1.732446);
    }
    return t;
}

constexpr colourTables::rgbToYuv makeRgbTables()
{
    colourTables::rgbToYuv t{};
    // Coefficients of blue, green and red in thousandths.
    constexpr int y[3] = {98, 504, 257};
    constexpr int u[3] = {439, -291, -148};
    constexpr int v[3] = {-71, -368, 439};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i) {
            t.y[c][i] = y[c] * i;
            t.u[c][i] = u[c] * i;
            t.v[c][i] = v[c] * i;
        }
    return t;
}

// Built by the compiler: nothing to build at run time, so any number of threads may convert.
constexpr colourTables::yuvToRgb yuvTable = makeYuvTables();
constexpr colourTables::rgbToYuv rgbTable = makeRgbTables();

uint8_t clamp8(int v)
{
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

const colourTables::yuvToRgb& colourTables::yuvTables()
{
    return yuvTable;
}

const colourTables::rgbToYuv& colourTables::rgbTables()
{
    return rgbTable;
}

int videoFormatWidth(int format)
{
    return format >= 1 && format <= videoFormatCount ? videoFormats[format - 1].width : 0;
}

int videoFormatHeight(int format)
{
    return format >= 1 && format <= videoFormatCount ? videoFormats[format - 1].height : 0;
}

int videoFormatFromWidth(int width, int)
{
    for (int f = 1; f <= videoFormatCount; ++f)
        if (videoFormats[f - 1].width == width)
            return f;
    return 0;
}

int upsampleBy2(const int16_t* input, int16_t* output, int count)
{
    return upsample<2>(input, output, count);
}

int upsampleBy4(const int16_t* input, int16_t* output, int count)
{
    return upsample<4>(input, output, count);
}

int upsampleBy6(const int16_t* input, int16_t* output, int count)
{
    return upsample<6>(input, output, count);
}

int downsampleBy2(const int16_t* input, int16_t* output, int count)
{
    if (!input || !output || count < 1)
        return 0;
    int n = 0;
    for (int i = 0; i < count; i += 2)
        output[n++] = input[i];
    return n;
}

int resampleByFactor(std::vector<int16_t>& samples, int count, double factor)
{
    if (count < 1 || size_t(count) > samples.size())
        return 0;
    if (factor == 1.0)
        return count;
    if (!(factor * 30 >= 1) || factor * 30 > double(INT32_MAX))
        return 0; // a step of 0 would never advance
    const int64_t step = int64_t(factor * 30);
    const int64_t positions = int64_t(count) * 30;
    const int64_t result = (positions + step - 1) / step;
    if (result > INT32_MAX)
        return 0;
    if (step >= 30) {
        // Every output takes an input at or after its own position: forwards in place.
        for (int64_t j = 0; j < result; ++j)
            samples[size_t(j)] = samples[size_t(j * step / 30)];
    } else {
        // The result is longer: grow first, then backwards (each input at or before its output).
        if (samples.size() < size_t(result))
            samples.resize(size_t(result));
        for (int64_t j = result - 1; j >= 0; --j)
            samples[size_t(j)] = samples[size_t(j * step / 30)];
    }
    return int(result);
}

bool generateNoise(int16_t* output, int count, int level)
{
    if (!output)
        return true;
    const int32_t a = 16 << std::clamp(level, 0, 10);
    for (int i = 0; i < count; ++i)
        output[i] = int16_t(int32_t(rand15()) * a / 32767 - a / 2);
    return true;
}

int removeDcOffset(int16_t* samples, int count)
{
    if (!samples || count < 1)
        return 0;
    int64_t sum = 0;
    int peak = 0;
    for (int i = 0; i < count; ++i) {
        sum += samples[i];
        peak = std::max(peak, std::abs(int(samples[i])));
    }
    const int32_t mean = int32_t(sum / count);
    if (mean != 0)
        for (int i = 0; i < count; ++i)
            samples[i] = saturate16(int32_t(samples[i]) - mean);
    return peak;
}

bool mixChannels(int16_t* const* channels, int16_t* output, int* peaks, int channelCount,
                 int sampleCount, bool normalise)
{
    if (!channels || !output || channelCount < 1 || sampleCount < 1)
        return true;
    const bool scale = normalise && peaks;
    for (int c = 0; c < channelCount; ++c) {
        const int peak = removeDcOffset(channels[c], sampleCount);
        if (scale)
            peaks[c] = std::max(peaks[c], peak);
    }
    for (int i = 0; i < sampleCount; ++i) {
        int64_t sum = 0;
        for (int c = 0; c < channelCount; ++c) {
            int64_t s = channels[c][i];
            if (scale && peaks[c] != 0)
                s = s * 24000 / (int64_t(channelCount) * peaks[c]);
            sum += s;
        }
        output[i] = saturate16(int32_t(std::clamp<int64_t>(sum / channelCount, INT32_MIN, INT32_MAX)));
    }
    return true;
}

int32_t distributionSample(int32_t, int32_t nominal, int32_t)
{
    return nominal;
}

int yuvToRgbPixel(uint8_t y, uint8_t u, uint8_t v, uint8_t* b, uint8_t* g, uint8_t* r)
{
    const int blue = y + yuvTable.blueFromU[u];
    const int green = y - yuvTable.greenFromV[v] - yuvTable.greenFromU[u];
    const int red = y + yuvTable.redFromV[v];
    if (b)
        *b = clamp8(blue);
    if (g)
        *g = clamp8(green);
    if (r)
        *r = clamp8(red);
    return clamp8(green);
}

void rgbToYuvPixel(uint8_t* y, uint8_t* u, uint8_t* v, uint8_t b, uint8_t g, uint8_t r)
{
    if (y)
        *y = uint8_t((rgbTable.y[2][r] + rgbTable.y[1][g] + rgbTable.y[0][b] + 16000) / 1000);
    if (u)
        *u = uint8_t((rgbTable.u[0][b] + rgbTable.u[2][r] + rgbTable.u[1][g] + 128000) / 1000);
    if (v)
        *v = uint8_t((rgbTable.v[2][r] + rgbTable.v[1][g] + rgbTable.v[0][b] + 128000) / 1000);
}

bool pixelateRgb(int n, uint8_t* picture, int width, int height)
{
    if (n < 2 || !picture || width < 1 || height < 1)
        return true;
    const size_t stride = size_t(width) * 3;
    for (int row = 0; row < height - n; row += n)
        for (int col = 0; col < width - n; col += n)
            for (int c = 0; c < 3; ++c) {
                uint32_t sum = 0;
                for (int dy = 0; dy < n; ++dy)
                    for (int dx = 0; dx < n; ++dx)
                        sum += picture[size_t(row + dy) * stride + size_t(col + dx) * 3 + size_t(c)];
                uint32_t average = sum / uint32_t(n * n);
                average -= average % uint32_t(n);
                for (int dy = 0; dy < n; ++dy)
                    for (int dx = 0; dx < n; ++dx)
                        picture[size_t(row + dy) * stride + size_t(col + dx) * 3 + size_t(c)] =
                            uint8_t(average);
            }
    return true;
}

} // namespace vq
