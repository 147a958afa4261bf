#pragma once
// The built-in video engine: libavcodec linked into the program, behind one codec record per
// decoder or encoder. The encoder hands each encoded picture over whole and also as pieces of
// at most about 1024 bytes, cut at its GOB headers and at the macroblocks it reports, to a
// piece callback.
#include <cstdint>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vq {

// (collector, piece, size) -> collector
using lavcPieceCallback = void* (*)(void* collector, const uint8_t* data, int size);

struct LavcCodec {
    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    lavcPieceCallback pieces = nullptr;
    void* collector = nullptr;
    // The H.263 macroblock records of the last encoded picture (12 bytes each) and whether it
    // was a key picture.
    std::vector<uint8_t> sideData;
    bool key = false;
};

// Clears the record; codec = the H.263 decoder with the flag, else the H.264 decoder. 1.
int lavcSetup(LavcCodec* record, bool h263);
// Clears the record; with the flag codec = the H.263 encoder. 1.
int lavcSetupH263(LavcCodec* record, bool flag);
// Closes and frees context and picture: 1, or 0 (nothing changes) without a context.
int lavcRelease(LavcCodec* record);
// Opens the record's codec as decoder: 1, 0 on failure.
int lavcOpenDecoder(LavcCodec* record);
// Opens the record's codec as encoder at a fixed quantiser with RTP pieces of 1024 bytes: 1, 0
// on failure.
int lavcOpenEncoder(LavcCodec* record, lavcPieceCallback pieces, void* collector, int frameRate, int keyInterval,
                    int bitRate, int width, int height);
// Decodes the input; 1 when a picture came out: its planes Y, U, V one after another in yuv
// (capacity bytes), its size and whether it is a key picture. A picture larger than the
// capacity is not copied (0).
int lavcDecodeFrame(LavcCodec* record, const uint8_t* input, int length, uint8_t* yuv, int capacity, int* width,
                    int* height, int* key);
// Encodes one planar YUV 4:2:0 picture into output; the encoded length (0 when nothing came
// out or it would not fit).
int lavcEncodeFrame(LavcCodec* record, const uint8_t* yuv, int width, int height, uint8_t* output, int capacity);

} // namespace vq
