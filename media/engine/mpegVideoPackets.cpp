#include "media/mpegVideoPackets.h"

#include <algorithm>

namespace vq::mpegvideo {

std::vector<run> packRuns(const uint8_t* stream, int length, int limit, bool twoZeros)
{
    std::vector<run> runs;
    if (!stream || length <= 0 || limit <= 0)
        return runs;
    std::vector<int> cuts;
    for (int p = 1; p + 2 < length; ++p) {
        if (stream[p] != 0 || stream[p + 1] != 0)
            continue;
        if (twoZeros || stream[p + 2] == 1) {
            cuts.push_back(p);
            // A run of zero bytes is one cut.
            while (p + 2 < length && stream[p + 2] == 0)
                ++p;
            ++p;
        }
    }
    cuts.push_back(length);
    int start = 0;
    bool startBegins = true;
    size_t next = 0;
    while (start < length) {
        // The furthest cut point within the limit.
        // The rest of a cut piece goes out alone: a new piece never follows a fragment.
        int end = -1;
        while (next < cuts.size() && cuts[next] - start <= limit) {
            if (cuts[next] > start)
                end = cuts[next];
            ++next;
            if (!startBegins && end > 0)
                break;
        }
        if (end < 0) {
            runs.push_back({start, limit, startBegins, false});
            start += limit;
            startBegins = false;
            continue;
        }
        runs.push_back({start, end - start, startBegins, true});
        start = end;
        startBegins = true;
    }
    return runs;
}

int pictureCodingType(const uint8_t* stream, int length)
{
    for (int p = 0; p + 5 < length; ++p)
        if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1 && stream[p + 3] == 0)
            // 10 bits of temporal reference, then 3 bits of coding type.
            return (stream[p + 5] >> 3) & 7;
    return 0;
}

bool holdsSequenceHeader(const uint8_t* stream, int length)
{
    for (int p = 0; p + 3 < length; ++p)
        if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1 && stream[p + 3] == 0xB3)
            return true;
    return false;
}

void pictureAssembly::reset()
{
    picture.clear();
    assembling = false;
    broken = false;
    expectedSequence = -1;
}

void pictureAssembly::finish(std::vector<std::vector<uint8_t>>& out)
{
    if (!broken && !picture.empty())
        out.push_back(std::move(picture));
    picture.clear();
    assembling = false;
    broken = false;
}

std::vector<std::vector<uint8_t>> pictureAssembly::add(uint16_t sequence, uint32_t timestamp, bool marker,
                                                       const uint8_t* data, int length)
{
    std::vector<std::vector<uint8_t>> out;
    drop = "";
    const bool inOrder = expectedSequence < 0 || sequence == uint16_t(expectedSequence);
    expectedSequence = uint16_t(sequence + 1);
    if (assembling && timestamp != pictureTimestamp) {
        // The previous picture lost its marker packet: what arrived of it is decoded.
        finish(out);
    } else if (assembling && !inOrder) {
        broken = true;
        drop = "a packet of the picture was lost";
    }
    if (!assembling) {
        assembling = true;
        pictureTimestamp = timestamp;
        // A picture begins with a start code (of a picture-level header where slices have start
        // codes of their own); without it its first packet was lost.
        broken = !(data && length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 &&
                   (!slicesHaveStartCodes || data[3] == 0x00 || data[3] == 0xB3 || data[3] == 0xB8));
        if (broken)
            drop = "the picture's first packet was lost";
    }
    if (!broken && data && length > 0) {
        if (picture.size() + size_t(length) > limit) {
            broken = true;
            picture.clear();
            drop = "the picture grew beyond its bound";
        } else {
            picture.insert(picture.end(), data, data + length);
        }
    }
    if (marker)
        finish(out);
    return out;
}

} // namespace vq::mpegvideo
