#pragma once
// The H.263 picture decoder front end: one decoder state per stream that takes H.263 data GOB by
// GOB (from start code to start code), keeps three frame stores of planar YUV 4:2:0 and turns
// each finished picture into the current store. The pictures are decoded by libavcodec's h263
// decoder; a GOB that never arrived is concealed by its error concealment from the previous
// picture (macroblocks of the lost GOBs taken unmoved from it), and a picture the library
// cannot decode at all is the previous picture again.
//
// The header helpers find H.263 start codes in a byte range and read picture-header fields
// behind one; a field helper answers -1 when the bytes it reads are not all there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace vq {

constexpr int H263DEC_MAX_GOBS = 18;

struct h263decState {
    // True while the state has no picture buffers.
    bool finished = true;
    int sourceFormat = 0;
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;
    int mbColumns = 0, mbRows = 0, mbPerGob = 0, gobs = 0;
    // The frame stores (Y, then U, then V) and which of them are the current and previous one.
    std::vector<uint8_t> stores[3];
    int current = 0, previous = 1;
    bool gobReceived[H263DEC_MAX_GOBS] = {};
    int gobCount = 0;
    // The GOB being decoded and the temporal reference of the last picture found.
    int gobNumber = 0;
    int temporalReference = -1;
    int limit = 100000;
    // The finished picture: the current store once a picture was finished, else null.
    uint8_t* output = nullptr;
    // The input range and the reader: 0 idle, 1 needs initialisation, 2 data being read, 3 start
    // code found.
    const uint8_t* readerStart = nullptr;
    const uint8_t* readerEnd = nullptr;
    const uint8_t* readerCursor = nullptr;
    int readerState = 0;
    // Pictures begun (start picture) and finished with a picture; GOBs taken since the caller
    // last cleared the mask (bit n: GOB n).
    int pictureNumber = 0;
    int picturesOut = 0;
    uint32_t gobsTaken = 0;
    // The coded picture being collected (its header and the GOBs taken) and the library's decoder.
    std::vector<uint8_t> coded;
    bool picturePending = false;
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
};

// ---- the front end
h263decState* h263decCreate();
void h263decFree(h263decState* state);
// Releases the picture buffers and the library decoder (once); the state is finished after it.
void h263decRelease(h263decState* state);
// Sets the sizes for the state's source format (1 SQCIF ... 5 16CIF; 6 custom: the width and
// height already in the state) and allocates the stores; false for another format ("ERROR:
// Illegal input format" on the standard error stream), for a custom size outside 16CIF, or when
// the library decoder cannot be opened; the state then stays finished.
bool h263decInit(h263decState* state);
// A picture header begins: the GOB flags are cleared and the current and previous stores swap.
void h263decStartPicture(h263decState* state);
// The next GOB of the reader's range: 1 when a header was found and its data taken; 0 when none
// remained (the GOB being decoded is then counted as received and left to the concealment).
int h263decDecodeGob(h263decState* state, bool flag);
// The GOBs of [start, end): 1 when the reader passed the end, 0 when no header remained.
int h263decDecodeRange(h263decState* state, const uint8_t* start, const uint8_t* end);
// The GOBs from *cursor up to end, the cursor advanced past what was taken: 1 when all GOBs of
// the picture were taken (the picture is then finished), 0 when no further start code was found,
// 2 when the picture was finished early because a GOB arrived a second time or a new picture
// began (the cursor then stays at that start code).
int h263decDecodeGobs(h263decState* state, const uint8_t** cursor, const uint8_t* end, bool flag);
// The temporal reference of the next intra picture from *cursor (the cursor left at its start
// code), or -1 (the cursor at end).
int h263decFindIntra(h263decState* state, const uint8_t** cursor, const uint8_t* end, bool flag);
// Decodes the collected picture into the current store (GOBs not received concealed) and clears
// the GOB flags; true when a picture was finished (output then designates it). Nothing happens
// without buffers or without a picture header since the last finish.
bool h263decFinishPicture(h263decState* state);
// Macroblocks per GOB and GOBs per picture of a source format (6: of the given custom size);
// false for another format.
bool h263decFormatLayout(int format, int width, int height, int* mbPerGob, int* gobs);

// ---- header helpers: p points at a start code, available bytes follow it.
// 0x00 0x00 then 0x80 to 0x83: a picture start.
const uint8_t* findPictureStartCode(const uint8_t* begin, const uint8_t* end);
// 0x00 0x00 then a byte of 0x80 or more: a GOB or picture start.
const uint8_t* findGobStartCode(const uint8_t* begin, const uint8_t* end);
// 0x00 0x00 0x01 then 0x00 to 0x07.
const uint8_t* findStartCode4(const uint8_t* begin, const uint8_t* end);
// 0x00 0x00 0x01.
const uint8_t* findStartPrefix3(const uint8_t* begin, const uint8_t* end);
int h263TemporalReference(const uint8_t* p, size_t available);
int h263GobNumber(const uint8_t* p, size_t available);
int h263SourceFormat(const uint8_t* p, size_t available);
int h263PictureCodingType(const uint8_t* p, size_t available);
int startCode4Value8(const uint8_t* p, size_t available);
int startCode4Value5(const uint8_t* p, size_t available);
int h263TypeLowBits(const uint8_t* p, size_t available);
int h263TypeFlag(const uint8_t* p, size_t available);
int h263ByteBits2(const uint8_t* p, size_t available);
int h263ByteBits3(const uint8_t* p, size_t available);

// ---- reading a bitstream file
// Moves the unread bytes of buffer (from *cursor to *end) to its front and fills the rest of its
// capacity from the file; *cursor then designates the front and *end the byte after the last one.
// The bytes read (0 at the end of the file or on an error).
size_t refillFromFile(std::FILE* file, uint8_t* buffer, size_t capacity, const uint8_t** cursor, const uint8_t** end);
// Reads the whole file into out in loads of `load` bytes. Each load is skipped with a chance of
// `percent` in 100, drawn against the 15-bit generator: its bytes and those after it are dropped
// up to the next picture start (the three-byte H.263 code; for readSkippingPictures4 the
// four-byte code 0x00 0x00 0x01 0x00..0x07), where reading goes on; *value takes that start's
// temporal reference (h263TemporalReference; startCode4Value8 for the four-byte code), -1 while
// none was found. The result is the number of loads skipped.
int readSkippingPictures(std::FILE* file, size_t load, int percent, std::vector<uint8_t>& out, int* value);
int readSkippingPictures4(std::FILE* file, size_t load, int percent, std::vector<uint8_t>& out, int* value);

} // namespace vq
