// The H.263 picture decoder front end over libavcodec's h263 decoder, and the start-code and
// picture-header helpers.
#include "media/h263dec.h"

#include "core/util/platform.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <cstring>

namespace vq {

namespace {

// A picture start is 16 zero bits, a one and five more zeros. The mask ignores the low two bits of
// the third byte, which already belong to the temporal reference: 0x80 to 0x83 match, while 0x84
// starts GOB 1.
bool isPictureStart(const uint8_t* p, const uint8_t* end)
{
    return end - p >= 3 && p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80;
}

// Resets the per-picture bookkeeping only; gobsTaken keeps its bits.
void clearGobs(h263decState* s)
{
    std::memset(s->gobReceived, 0, sizeof s->gobReceived);
    s->gobCount = 0;
}

// Takes the segment [p, next start code or end) into the picture being collected; the end of
// the segment.
const uint8_t* takeSegment(h263decState* s, const uint8_t* p, const uint8_t* end)
{
    // The search begins behind the start code at p, or it would find that same code again.
    const uint8_t* next = findGobStartCode(p + 3 < end ? p + 3 : end, end);
    const uint8_t* stop = next ? next : end;
    const int gob = isPictureStart(p, end) ? 0 : h263GobNumber(p, size_t(end - p));
    if (isPictureStart(p, end)) {
        // This discards a picture that is still being collected, so h263decFinishPicture has to
        // come before the next picture's first segment.
        h263decStartPicture(s);
        s->temporalReference = h263TemporalReference(p, size_t(end - p));
    }
    if (!s->picturePending)
        return stop;  // a GOB without its picture header cannot be decoded
    s->coded.insert(s->coded.end(), p, stop);
    s->gobNumber = gob;
    // GOBs without a header of their own belong to the segment before them.
    int last = gob;
    // GOB headers are optional, so a gap in the numbers means the segment holds the GOBs between.
    // GOB 2 followed by a header for GOB 5 marks 2, 3 and 4. With no next start code, or a picture
    // start next, only the segment's own GOB is marked.
    if (next && !isPictureStart(next, end)) {
        const int following = h263GobNumber(next, size_t(end - next));
        if (following > gob)
            last = following - 1;
    }
    // A GOB is counted once, so gobCount reaches gobs only when each has been seen. While gobs is
    // 0 nothing is marked.
    for (int n = gob; n <= last && n < s->gobs; ++n)
        if (n >= 0 && !s->gobReceived[n]) {
            s->gobReceived[n] = true;
            ++s->gobCount;
            s->gobsTaken |= 1u << n;
        }
    return stop;
}

} // namespace

// Gives the macroblocks per GOB and the GOBs per picture. Formats 1 to 5 come from the table and
// ignore the size arguments; format 6 is computed from them and fails when it needs more GOBs than
// the state can track.
bool h263decFormatLayout(int format, int width, int height, int* mbPerGob, int* gobs)
{
    static const int table[6][2] = {{0, 0}, {8, 6}, {11, 9}, {22, 18}, {88, 18}, {352, 18}};
    if (format >= 1 && format <= 5) {
        *mbPerGob = table[format][0];
        *gobs = table[format][1];
        return true;
    }
    if (format != 6 || width < 16 || height < 16)
        return false;
    // Tall pictures put two or four macroblock rows into one GOB. For 640x480 the factor is 2: 40
    // * 2 = 80 macroblocks per GOB and 30 / 2 = 15 GOBs.
    const int factor = height > 800 ? 4 : height > 400 ? 2 : 1;
    *mbPerGob = width / 16 * factor;
    *gobs = height / 16 / factor;
    return *gobs <= H263DEC_MAX_GOBS;
}

h263decState* h263decCreate()
{
    return new h263decState();
}

void h263decFree(h263decState* state)
{
    if (!state)
        return;
    h263decRelease(state);
    delete state;
}

// Frees the buffers and library objects but keeps the state itself, so h263decInit can be called
// again. The finished flag marks a released state and turns a second call into a no-op.
void h263decRelease(h263decState* s)
{
    if (!s || s->finished)
        return;
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    for (auto& store : s->stores)
        std::vector<uint8_t>().swap(store);
    avcodec_free_context(&s->context);
    av_frame_free(&s->frame);
    av_packet_free(&s->packet);
    s->coded.clear();
    s->picturePending = false;
    // It pointed into one of the stores just freed.
    s->output = nullptr;
    s->finished = true;
}

// The caller sets sourceFormat first, and for format 6 also width and height; the standard formats
// overwrite both. May be called again to change the format, since the old buffers are released at
// the start.
bool h263decInit(h263decState* s)
{
    if (!s)
        return false;
    h263decRelease(s);
    static const int sizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    if (s->sourceFormat >= 1 && s->sourceFormat <= 5) {
        s->width = sizes[s->sourceFormat][0];
        s->height = sizes[s->sourceFormat][1];
    }
    int mbPerGob = 0, gobs = 0;
    if (!h263decFormatLayout(s->sourceFormat, s->width, s->height, &mbPerGob, &gobs)) {
        std::fputs("ERROR: Illegal input format\n", stderr);
        return false;
    }
    if (s->width > 1408 || s->height > 1152 || s->width % 16 || s->height % 16)
        return false;
    s->chromaWidth = s->width / 2;
    s->chromaHeight = s->height / 2;
    s->mbColumns = s->width / 16;
    s->mbRows = s->height / 16;
    s->mbPerGob = mbPerGob;
    s->gobs = gobs;
    // Planar 4:2:0, one chroma sample for four luma samples: 176x144 needs 25344 + 2 * 6336 =
    // 38016 bytes.
    const size_t bytes = size_t(s->width) * size_t(s->height) + 2 * size_t(s->chromaWidth) * size_t(s->chromaHeight);
    // 128 is mid grey in all three planes, so a first picture that fails to decode is concealed by
    // grey.
    for (auto& store : s->stores)
        store.assign(bytes, 128);
    s->current = 0;
    s->previous = 1;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    s->context = codec ? avcodec_alloc_context3(codec) : nullptr;
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->context || !s->frame || !s->packet) {
        // h263decRelease returns at once on a finished state, so the flag is cleared to have the
        // partly made objects freed.
        s->finished = false;
        h263decRelease(s);
        return false;
    }
    // Frame threading would delay the output, while h263decFinishPicture expects the picture right
    // after sending its data.
    s->context->thread_count = 1;
    // A lost macroblock is taken unmoved from the previous picture.
    s->context->error_concealment = FF_EC_FAVOR_INTER;
    s->context->width = s->width;
    s->context->height = s->height;
    if (avcodec_open2(s->context, codec, nullptr) < 0) {
        s->finished = false;
        h263decRelease(s);
        return false;
    }
    clearGobs(s);
    s->output = nullptr;
    s->finished = false;
    return true;
}

// Begins collecting a new picture. The stores are swapped only if the last picture was finished;
// after an abandoned one the previous picture remains the one to conceal from.
void h263decStartPicture(h263decState* s)
{
    clearGobs(s);
    // The last finished picture becomes the previous one.
    if (s->output)
        std::swap(s->current, s->previous);
    s->output = nullptr;
    s->coded.clear();
    // On a released state nothing becomes pending, so takeSegment drops all data.
    s->picturePending = !s->finished;
    ++s->pictureNumber;
}

// Takes one segment at the reader position that h263decDecodeRange set up. Returns 1 after a
// segment and 0 when no start code is left, in which case the GOB of the last segment is counted
// if it was not yet.
int h263decDecodeGob(h263decState* s, bool)
{
    const uint8_t* p = s->readerCursor ? findGobStartCode(s->readerCursor, s->readerEnd) : nullptr;
    if (!p) {
        if (s->gobNumber >= 0 && s->gobNumber < s->gobs && !s->gobReceived[s->gobNumber]) {
            s->gobReceived[s->gobNumber] = true;
            ++s->gobCount;
        }
        s->readerState = 0;
        return 0;
    }
    s->readerState = 3;
    s->readerCursor = takeSegment(s, p, s->readerEnd);
    s->readerState = 2;
    return 1;
}

// Collects all segments of the range but finishes no picture; the caller does that with
// h263decFinishPicture. Bytes before the first start code are skipped. The result is 0 if the
// range holds no start code, while an empty range gives 1.
int h263decDecodeRange(h263decState* s, const uint8_t* start, const uint8_t* end)
{
    if (!s || !start || end < start)
        return 0;
    if (s->gobs > 0 && s->gobCount >= s->gobs)
        clearGobs(s);
    s->readerStart = s->readerCursor = start;
    s->readerEnd = end;
    s->readerState = 1;
    while (s->readerCursor < s->readerEnd)
        if (!h263decDecodeGob(s, true))
            return 0;
    return 1;
}

// Collects segments until a picture is complete. Returns 1 when all its GOBs are counted, 2 when
// it was closed early because the next one began, and 0 when the data ran out. After 0 the picture
// stays pending and the next call may go on with more data.
int h263decDecodeGobs(h263decState* s, const uint8_t** cursor, const uint8_t* end, bool flag)
{
    if (!s || !cursor || !*cursor || end < *cursor)
        return 0;
    if (s->gobs > 0 && s->gobCount >= s->gobs)
        clearGobs(s);
    while (s->gobs == 0 || s->gobCount < s->gobs) {
        const uint8_t* p = findGobStartCode(*cursor, end);
        if (!p) {
            *cursor = end;
            if (flag)
                s->readerState = 0;
            return 0;
        }
        const bool picture = isPictureStart(p, end);
        const int gob = picture ? 0 : h263GobNumber(p, size_t(end - p));
        // The format has GOBs 0 to 17. Higher numbers, including 31 for the end of sequence, are
        // skipped up to the next start code.
        if (gob > 17) {
            std::fprintf(stderr, "ngob %d is larger than %d!\n", gob, 18);
            const uint8_t* next = findGobStartCode(p + 3 < end ? p + 3 : end, end);
            *cursor = next ? next : end;
            continue;
        }
        // A GOB that was already received means a picture header was lost in between; a picture
        // start means GOBs are missing or had no headers. A QCIF picture without GOB headers
        // counts 1 of 9 GOBs and is closed this way by the next picture start.
        if ((s->picturePending && !picture && gob < s->gobs && s->gobReceived[gob]) ||
            (picture && s->picturePending && s->gobCount > 0)) {
            *cursor = p;
            // The cursor stays on the segment that did not fit, so the next call begins with it. A
            // repeated GOB is then dropped, since no picture is pending.
            h263decFinishPicture(s);
            return 2;
        }
        *cursor = takeSegment(s, p, end);
        if (flag && *cursor >= end)
            s->readerState = 0;
        if (s->gobs == 0)
            return 1;  // no buffers: nothing is counted
    }
    h263decFinishPicture(s);
    return 1;
}

// Moves the cursor to the next intra picture and returns its temporal reference, for a start or
// restart in midstream. Without one it returns -1 and the cursor goes to the end. The state's
// temporalReference also follows the other pictures passed on the way.
int h263decFindIntra(h263decState* s, const uint8_t** cursor, const uint8_t* end, bool)
{
    if (!s || !cursor || !*cursor)
        return -1;
    for (const uint8_t* p = findGobStartCode(*cursor, end); p; p = findGobStartCode(p + 3 < end ? p + 3 : end, end)) {
        if (!isPictureStart(p, end))
            continue;
        s->temporalReference = h263TemporalReference(p, size_t(end - p));
        // A header cut off before its fifth byte gives -1 here and is passed over.
        if (h263PictureCodingType(p, size_t(end - p)) == 0) {
            *cursor = p;
            return s->temporalReference;
        }
    }
    *cursor = end;
    return -1;
}

// Decodes the collected data into the current store. The result is true whenever a picture was
// pending, even if it had to be concealed, so a true result always comes with a valid output.
bool h263decFinishPicture(h263decState* s)
{
    if (!s || s->finished)
        return false;
    const bool pending = s->picturePending;
    s->picturePending = false;
    clearGobs(s);
    if (!pending)
        return false;
    uint8_t* out = s->stores[s->current].data();
    const uint8_t* previous = s->stores[s->previous].data();
    const size_t lumaBytes = size_t(s->width) * size_t(s->height);
    const size_t chromaBytes = size_t(s->chromaWidth) * size_t(s->chromaHeight);
    bool decoded = false;
    // The library reads up to 64 bytes beyond the data.
    s->coded.resize(s->coded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet only borrows the vector's memory, which is why its pointer is reset before the
    // vector is cleared.
    s->packet->data = s->coded.data();
    s->packet->size = int(s->coded.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(s->context, s->packet) >= 0 && avcodec_receive_frame(s->context, s->frame) >= 0) {
        const AVFrame* f = s->frame;
        // A frame of another size would not fit the stores, so it is treated as not decoded.
        if (f->width == s->width && f->height == s->height && f->format == AV_PIX_FMT_YUV420P) {
            uint8_t* at = out;
            // Copied row by row because the library's rows may be padded, while the store keeps Y,
            // U and V packed. For 176x144, U begins at byte 25344 and V at 31680.
            for (int y = 0; y < s->height; ++y, at += s->width)
                std::memcpy(at, f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(s->width));
            for (int plane = 1; plane <= 2; ++plane)
                for (int y = 0; y < s->chromaHeight; ++y, at += s->chromaWidth)
                    std::memcpy(at, f->data[plane] + ptrdiff_t(y) * f->linesize[plane], size_t(s->chromaWidth));
            decoded = true;
        }
        av_frame_unref(s->frame);
    }
    s->packet->data = nullptr;
    s->packet->size = 0;
    s->coded.clear();
    // Nothing of the picture could be decoded: every GOB is concealed from the previous picture.
    if (!decoded)
        std::memcpy(out, previous, lumaBytes + 2 * chromaBytes);
    s->output = out;
    ++s->picturesOut;
    return true;
}

// ---- header helpers

const uint8_t* findPictureStartCode(const uint8_t* begin, const uint8_t* end)
{
    // Only byte-aligned codes are found. A code cut by the end of the data is not, so callers that
    // read in pieces must keep the last bytes.
    for (const uint8_t* p = begin; p && end - p >= 3; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] >= 0x80 && p[2] <= 0x83)
            return p;
    return nullptr;
}

// Looser than the picture search: any third byte from 0x80 up matches, so picture starts are found
// as well.
const uint8_t* findGobStartCode(const uint8_t* begin, const uint8_t* end)
{
    for (const uint8_t* p = begin; p && end - p >= 3; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] >= 0x80)
            return p;
    return nullptr;
}

const uint8_t* findStartCode4(const uint8_t* begin, const uint8_t* end)
{
    // The fourth byte may be up to 7 because its low three bits are the top of the value that
    // startCode4Value8 reads.
    for (const uint8_t* p = begin; p && end - p >= 4; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] <= 7)
            return p;
    return nullptr;
}

const uint8_t* findStartPrefix3(const uint8_t* begin, const uint8_t* end)
{
    for (const uint8_t* p = begin; p && end - p >= 3; ++p)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1)
            return p;
    return nullptr;
}

// The eight bits straddle two bytes: the low two of p[2] and the high six of p[3]. For 0x81 0x14
// this is 64 + 5 = 69. Like the helpers below, it expects p at a start code, does not check for
// one, and returns -1 when bytes are missing.
int h263TemporalReference(const uint8_t* p, size_t n)
{
    return p && n >= 4 ? (p[2] * 64) % 256 + p[3] / 4 : -1;
}

// The five bits after the leading one: 0x8C gives 35 % 32 = 3. A picture start gives 0.
int h263GobNumber(const uint8_t* p, size_t n)
{
    return p && n >= 3 ? (p[2] / 4) % 32 : -1;
}

int h263SourceFormat(const uint8_t* p, size_t n)
{
    return p && n >= 5 ? (p[4] / 4) % 8 : -1;
}

// 0 is intra and 1 is inter. A fifth byte of 0x0A gives source format 2 and coding type 1.
int h263PictureCodingType(const uint8_t* p, size_t n)
{
    return p && n >= 5 ? (p[4] / 2) % 2 : -1;
}

int startCode4Value8(const uint8_t* p, size_t n)
{
    // Three bits of p[3] and five of p[4]: 3 and 0x28 give 96 + 5 = 101.
    return p && n >= 5 ? (p[3] * 32) % 256 + p[4] / 8 : -1;
}

int startCode4Value5(const uint8_t* p, size_t n)
{
    // Always 0 at a code found by findStartCode4, whose fourth byte is at most 7.
    return p && n >= 4 ? p[3] / 8 : -1;
}

int h263TypeLowBits(const uint8_t* p, size_t n)
{
    return p && n >= 5 ? p[4] % 8 : -1;
}

// Low bits of 7 give 0 without the sixth byte; otherwise that byte is needed and its top bit is
// the result.
int h263TypeFlag(const uint8_t* p, size_t n)
{
    if (!p || n < 5)
        return -1;
    if (p[4] % 8 == 7)
        return 0;
    return n >= 6 ? p[5] / 128 : -1;
}

int h263ByteBits2(const uint8_t* p, size_t n)
{
    return p && n >= 3 ? p[2] % 4 : -1;
}

int h263ByteBits3(const uint8_t* p, size_t n)
{
    return p && n >= 4 ? (p[3] / 2) % 4 : -1;
}

// Moves the unread bytes to the front and fills the rest from the file. With capacity 1000 and 100
// bytes unread, up to 900 are read. A result of 0 means no new data, which also happens when the
// unread bytes fill the whole buffer. Pointers into the old position become invalid.
size_t refillFromFile(std::FILE* file, uint8_t* buffer, size_t capacity, const uint8_t** cursor, const uint8_t** end)
{
    if (!file || !buffer || !cursor || !end)
        return 0;
    size_t kept = 0;
    if (*cursor && *end && *cursor >= buffer && *end <= buffer + capacity && *cursor < *end) {
        kept = size_t(*end - *cursor);
        std::memmove(buffer, *cursor, kept);
    }
    const size_t read = kept < capacity ? std::fread(buffer + kept, 1, capacity - kept, file) : 0;
    *cursor = buffer;
    *end = buffer + kept + read;
    return read;
}

namespace {

// Copies the file to out but drops stretches of it: each load has a chance of percent in 100 to
// begin a skip, which lasts until the next start code. Returns how many loads were picked,
// including those picked during a skip. Data still held back at the end of the file is not
// written.
int readSkipping(std::FILE* file, size_t load, int percent, std::vector<uint8_t>& out, int* value, bool fourByte)
{
    if (value)
        *value = -1;
    if (!file || load == 0)
        return 0;
    const size_t codeLength = fourByte ? 4 : 3;
    std::vector<uint8_t> chunk(load);
    // While skipping, the last bytes of the dropped data stay, so that a start code cut by the
    // end of a load is found with the next one.
    std::vector<uint8_t> pending;
    bool skipping = false;
    int skipped = 0;
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, load, file);
        if (n == 0)
            break;
        bool fresh = false;
        if (percent > 0 && rand15() % 100 < percent) {
            ++skipped;
            fresh = !skipping;
            skipping = true;
        }
        if (!skipping) {
            out.insert(out.end(), chunk.begin(), chunk.begin() + long(n));
            continue;
        }
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + long(n));
        const uint8_t* begin = pending.data();
        const uint8_t* end = begin + pending.size();
        // A start at the very front of the load that begins the skip is the picture being dropped.
        const uint8_t* from = fresh ? begin + 1 : begin;
        const uint8_t* start = fourByte ? findStartCode4(from, end) : findPictureStartCode(from, end);
        const size_t needed = codeLength + 1;   // the start code and the byte its value needs
        // The value is read only when its last byte is present: 4 bytes for a picture start, 5 for
        // the longer code. A later skip overwrites value, so the caller gets that of the last
        // resume.
        if (start && size_t(end - start) >= needed) {
            if (value)
                *value = fourByte ? startCode4Value8(start, size_t(end - start))
                                  : h263TemporalReference(start, size_t(end - start));
            out.insert(out.end(), start, end);
            pending.clear();
            skipping = false;
        } else if (start) {
            // The code is complete but its value is not, so everything from the code on waits for
            // the next load.
            pending.erase(pending.begin(), pending.begin() + (start - begin));
        } else if (pending.size() > codeLength) {
            // If one load ends with 00 00 and the next begins with 0x80, the kept bytes make the
            // code whole.
            pending.erase(pending.begin(), pending.end() - long(codeLength));
        }
    }
    return skipped;
}

} // namespace

// Resumes at H.263 picture starts, with the temporal reference as value. Data is appended to out,
// which is not cleared.
int readSkippingPictures(std::FILE* file, size_t load, int percent, std::vector<uint8_t>& out, int* value)
{
    return readSkipping(file, load, percent, out, value, false);
}

// The same for the four-byte start code, with the value of startCode4Value8.
int readSkippingPictures4(std::FILE* file, size_t load, int percent, std::vector<uint8_t>& out, int* value)
{
    return readSkipping(file, load, percent, out, value, true);
}

} // namespace vq
