// The RFC 2190 packet receiver over the H.263 picture decoder front end.
#include "media/H263Decoder.h"

#include "media/h263dec.h"

#include <cstdio>
#include <cstring>

namespace vq {

namespace {

// Packets that may arrive ahead of a missing one before it is given up.
constexpr int REORDER_WINDOW = 8;

bool pictureStartAt(const uint8_t* d, int n)
{
    // The first 23 bits: 0000 0000 0000 0000 1000 000.
    return n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] & 0xFE) == 0x80;
}

} // namespace

H263Decoder::H263Decoder(int argument) : Decoder(argument), table(H263DECODER_ENTRIES), join(1)
{
    formatCode = 411;
}

H263Decoder::~H263Decoder()
{
    h263decFree(state);
}

int H263Decoder::GetPicturesDecoded() const
{
    return state ? state->picturesOut : 0;
}

bool H263Decoder::ReceivePacket(const uint8_t* data, int length, int, bool marker, uint16_t sequence)
{
    OnPacket(data, length, marker, sequence);
    return true;
}

bool H263Decoder::BeginsWithStart(const entry& e)
{
    return e.length >= 3 && e.data[0] == 0 && e.data[1] == 0 && e.data[2] >= 0x80;
}

void H263Decoder::ColourHistogram(uint32_t* counters) const
{
    if (!counters || !picture)
        return;
    const size_t luma = size_t(width) * size_t(height);
    const uint8_t* y = picture;
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 4;
    const int cw = width / 2;
    for (int row = 0; row < height / 2; ++row)
        for (int x = 0; x < cw; ++x) {
            const size_t c = size_t(row) * size_t(cw) + size_t(x);
            const uint32_t base = uint32_t(v[c] / 8) * 2048 + uint32_t(u[c] / 8) * 64;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    ++counters[base + y[size_t(2 * row + dy) * size_t(width) + size_t(2 * x + dx)] / 4];
        }
}

void H263Decoder::Redraw()
{
    if (picture)
        RedrawAll();
}

bool H263Decoder::OnPacket(const uint8_t* data, int length, bool marker, uint16_t sequence)
{
    if (!data || length < 4)
        return false;
    const int f = data[0] >> 7;
    const int headerLength = f ? 8 : 4;
    const int n = length - headerLength;
    if (n < 0 || n > H263DECODER_ENTRY_BYTES)
        return false;
    entry& e = table[sequence % H263DECODER_ENTRIES];
    e.filled = true;
    e.sequence = sequence;
    e.marker = marker;
    e.f = f;
    e.sbit = data[0] >> 3 & 7;
    e.ebit = data[0] & 7;
    e.src = data[1] >> 5;
    e.length = n;
    std::memcpy(e.data, data + headerLength, size_t(n));
    if (!anySequence || int16_t(uint16_t(sequence - newest)) > 0)
        newest = sequence;
    anySequence = true;

    if (e.src != sourceFormat) {
        static const int sizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
        if (e.src < 1 || e.src > 5) {
            std::fprintf(stderr, "illegal sourceformat %d!\n", e.src);
            return true;
        }
        if (!pictureStartAt(e.data, n))
            return true;
        sourceFormat = e.src;
        picture = displayed = nullptr;
        Resize(sizes[sourceFormat][0], sizes[sourceFormat][1]);
        // The packets of the old format go; those of the new one (this one, and any that came
        // ahead of it) stay.
        for (entry& other : table)
            if (other.src != sourceFormat)
                other.filled = false;
        h263decFree(state);
        state = h263decCreate();
        state->sourceFormat = sourceFormat;
        h263decInit(state);
        pictureSize = width * height * 3 / 2;
    }
    if (!state)
        return true;
    const int s = width == 704 ? 2 : width == 1408 ? 4 : 1;
    bool runMarker = false;
    while (NextRun(&runMarker)) {
        state->gobsTaken = 0;
        const uint8_t* cursor = join.data();
        const uint8_t* end = join.data() + joined;
        if (state->finished && !pictureStartAt(cursor, joined))
            continue;
        int result = 0;
        do
            result = h263decDecodeGobs(state, &cursor, end, true);
        while (result == 2 && cursor < end);
        for (int gob = 0; gob < H263DEC_MAX_GOBS; ++gob)
            if (state->gobsTaken & (1u << gob))
                MarkRows(gob * 2 * s, 2 * s);
        // The marker ends the picture: what did not arrive of it is concealed now.
        if (runMarker)
            h263decFinishPicture(state);
    }
    picture = state->output;
    if (picture)
        StepAges();
    return true;
}

bool H263Decoder::NextRun(bool* marker)
{
    if (!anySequence)
        return false;
    // Oldest entry first, so that runs are decoded in sequence.
    for (int k = 1; k <= H263DECODER_ENTRIES; ++k) {
        const uint16_t first = uint16_t(newest + k - H263DECODER_ENTRIES);
        entry& start = table[first % H263DECODER_ENTRIES];
        if (!start.filled || start.sequence != first || !(start.f == 0 || BeginsWithStart(start)))
            continue;
        int count = 1;
        bool ready = start.marker;
        while (!ready) {
            const uint16_t want = uint16_t(first + count);
            const entry& e = table[want % H263DECODER_ENTRIES];
            if (!e.filled || e.sequence != want) {
                // A packet missing: the run waits for it while the packets after it are few,
                // and is taken as it is once they pass the reorder window.
                ready = int16_t(uint16_t(newest - want)) > REORDER_WINDOW;
                break;
            }
            if (BeginsWithStart(e) || e.f == 0) {
                ready = true;
                break;
            }
            ++count;
            ready = e.marker;
        }
        if (!ready)
            return false;  // the runs are decoded in sequence
        // What is older than the run can no longer be decoded in order.
        for (entry& o : table)
            if (o.filled && int16_t(uint16_t(first - o.sequence)) > 0)
                o.filled = false;
        size_t total = 0;
        for (int i = 0; i < count; ++i)
            total += size_t(table[uint16_t(first + i) % H263DECODER_ENTRIES].length);
        if (join.size() < total + 16)
            join.resize(total + 16);
        joined = 0;
        int pendingEbit = 0;
        *marker = false;
        for (int i = 0; i < count; ++i) {
            entry& e = table[uint16_t(first + i) % H263DECODER_ENTRIES];
            int from = 0;
            if (e.sbit > 0 && e.length > 0) {
                const uint8_t first = uint8_t(e.data[0] & (0xFF >> e.sbit));
                if (joined > 0 && pendingEbit > 0)
                    join[size_t(joined - 1)] = uint8_t(join[size_t(joined - 1)] | first);
                from = 1;
            }
            for (int b = from; b < e.length; ++b)
                join[size_t(joined++)] = e.data[b];
            pendingEbit = 0;
            // The spare bits of a byte shared with the next packet are cleared for its bits.
            if (e.ebit > 0 && e.length > from) {
                join[size_t(joined - 1)] = uint8_t(join[size_t(joined - 1)] & (0xFF << e.ebit));
                pendingEbit = e.ebit;
            }
            *marker = *marker || e.marker;
            e.filled = false;
        }
        return true;
    }
    return false;
}

} // namespace vq
