#pragma once
// Shared by the MPEG-1/2 and MPEG-4 part 2 stacks: cutting a coded picture into RTP-sized runs
// at its start codes, and joining received payloads into whole coded pictures.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq::mpegvideo {

// One packet's share of a coded picture: bytes [offset, offset + length); begins when it starts
// at a cut point, ends when it stops at one (or at the picture's end).
struct run {
    int offset = 0, length = 0;
    bool begins = false, ends = false;
};

// Cut points: every start code (0, 0, 1) and, with twoZeros, every place where two zero bytes
// begin (MPEG-4 resynchronisation markers). Whole pieces between cut points are packed into
// runs of at most limit bytes; a piece longer than limit is cut into pieces of limit bytes, and
// its last piece goes out without the pieces after it.
std::vector<run> packRuns(const uint8_t* stream, int length, int limit, bool twoZeros);

// Coding type of the first picture header (0, 0, 1, 0) in an MPEG-1/2 picture: 1 I, 2 P, 3 B;
// 0 when there is none.
int pictureCodingType(const uint8_t* stream, int length);
// Whether the bytes hold a sequence header (0, 0, 1, 0xB3).
bool holdsSequenceHeader(const uint8_t* stream, int length);

// Received payloads joined into coded pictures: a picture ends with its marker packet, or when
// a packet of another timestamp arrives (what arrived of it is kept). A picture that lost a
// packet inside it (a gap in the sequence numbers) or its first one (it does not begin with a
// start code) is dropped, as is one that would grow beyond limit bytes.
class pictureAssembly {
public:
    // slicesHaveStartCodes: MPEG-1/2, where a picture begins with a sequence, group or picture
    // header rather than any start code.
    pictureAssembly(size_t limit, bool slicesHaveStartCodes) : limit(limit), slicesHaveStartCodes(slicesHaveStartCodes)
    {
    }
    // Adds one packet's payload; the whole pictures it completed, oldest first (at most two).
    std::vector<std::vector<uint8_t>> add(uint16_t sequence, uint32_t timestamp, bool marker, const uint8_t* data,
                                          int length);
    void reset();
    // Why the last picture was dropped (empty when none was).
    const char* lastDrop() const { return drop; }

private:
    void finish(std::vector<std::vector<uint8_t>>& out);

    size_t limit;
    bool slicesHaveStartCodes;
    std::vector<uint8_t> picture;
    bool assembling = false;
    bool broken = false;
    uint32_t pictureTimestamp = 0;
    int expectedSequence = -1;
    const char* drop = "";
};

} // namespace vq::mpegvideo
