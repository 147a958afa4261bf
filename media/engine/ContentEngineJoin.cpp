// The content engine's whole-file jobs on recordings with video: joining raw audio with two
// video frame files, splitting a media file into raw audio and pictures, and the box builder.
#include "media/ContentEngine.h"

#include "framework/util/fileHelpers.h"
#include "framework/util/pictures.h"
#include "media/mediaConversions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace vq {

namespace {

// Shared by all engines in the process, hence atomic: ConvertMedia sleeps a millisecond on each
// 15th audio frame counted here, whichever conversion wrote it.
std::atomic<uint32_t> joinedFrames{0};

// Built byte by byte, so neither the host's byte order nor p's alignment matters: 10 27 00 00
// (hex) gives 10000.
uint32_t littleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLittleEndian32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

struct fileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using filePointer = std::unique_ptr<FILE, fileCloser>;

} // namespace

// Formats run from 1 to 8, so the table row is format - 1: 2 gives 176 x 144. Any other number
// returns false and leaves width and height as they were.
bool videoFormatSize(int format, int& width, int& height)
{
    static const int sizes[8][2] = {{128, 96},  {176, 144}, {352, 288}, {704, 576},
                                    {1408, 1152}, {320, 240}, {640, 480}, {800, 600}};
    if (format < 1 || format > 8)
        return false;
    width = sizes[format - 1][0];
    height = sizes[format - 1][1];
    return true;
}

// Takes the file's leading 4-byte word and leaves position at the first record. A file too short
// for that word still opens, and next() then finds no records in it.
bool videoFrameFileReader::open(const std::string& path)
{
    close();
    file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    struct stat s {};
    size = ::fstat(::fileno(file), &s) == 0 ? uint64_t(s.st_size) : 0;
    uint8_t word[4];
    position = 0;
    header = 0;
    if (std::fread(word, 1, 4, file) == 4) {
        header = littleEndian32(word);
        position = 4;
    } else {
        position = size;   // no header word: no records
    }
    return true;
}

void videoFrameFileReader::close()
{
    if (file)
        std::fclose(file);
    file = nullptr;
}

// Reads forward to the next record of a known format that holds an uncompressed 24-bit picture.
// position follows the file's read offset, so that a length can be checked against what is left.
// On false, record may already have been resized.
bool videoFrameFileReader::next(videoFrameRecord& record)
{
    while (file) {
        // A record's head: the stamp in bytes 0 to 7, the picture's length at 8 and its format at
        // 12. Bytes 16 to 19 are not looked at.
        uint8_t head[20];
        if (size - position < sizeof head || std::fread(head, 1, sizeof head, file) != sizeof head)
            return false;
        position += sizeof head;
        const uint32_t time = littleEndian32(head);   // the low half of the 64-bit stamp
        const uint32_t length = littleEndian32(head + 8);
        const int format = int(littleEndian32(head + 12));
        // A length beyond the end of the file means a cut record. The check comes before the
        // resize, so such a length allocates nothing, and moving position to the end makes later
        // calls return false too.
        if (length > size - position) {
            position = size;
            return false;
        }
        int width = 0, height = 0;
        // Format 2 must carry 176 * 144 * 3 = 76032 bytes. A record that does not match is stepped
        // over rather than taken as the end, so those after it are still found.
        if (!videoFormatSize(format, width, height) || uint64_t(length) != uint64_t(width) * uint64_t(height) * 3) {
            if (std::fseek(file, long(length), SEEK_CUR) != 0)
                return false;
            position += length;
            continue;
        }
        record.picture.resize(length);
        if (std::fread(record.picture.data(), 1, length, file) != length)
            return false;
        position += length;
        record.time = time;
        record.format = format;
        record.width = width;
        record.height = height;
        return true;
    }
    return false;
}

// Audio drives the loop: each round writes one audio frame, moves audioClock on by its length,
// fetches at most one new picture per file and encodes an output picture if one is due. The job
// ends with the audio, even if pictures are left over.
bool ContentEngine::ConvertMedia(const std::string& audio, const std::string& video1, const std::string& video2,
                                 std::string destination, int kind, int upsample, bool inset, int rowMargin,
                                 int columnMargin, int divisor, progressCallback callback, void* context1,
                                 void* context2)
{
    if (kind == CONTENT_RAW) {
        log("Raw mode for video/audio conversion not supported");
        return false;
    }
    if (upsample == 1) {
        if (callback && context1 && context2)
            callback(0, context1, context2);
        if (!upsample8kTo44k(audio, this)) {
            log("Cannot convert audio from raw");
            return false;
        }
    }
    filePointer source(std::fopen(audio.c_str(), "rb"));
    videoFrameFileReader files[2];
    if (!source || !files[0].open(video1) || !files[1].open(video2)) {
        log("Cannot open source file");
        return false;
    }
    const uint64_t size = getFileSize(audio);
    ::unlink(destination.c_str());
    // OpenOutput may change destination's extension: for AVI and MOV it then names the interim
    // MPEG file that RemuxToContainer takes below. An empty yuv means that no picture encoder was
    // opened, so an output that cannot hold pictures is refused here.
    if (!OpenOutput(destination, kind, 1, 44100) || samplesPerFrame <= 0 || yuv.empty()) {
        log("Cannot open destination file");
        CloseOutput();
        return false;
    }
    const int W = outputWidth, H = outputHeight;
    const size_t outputBytes = size_t(W) * size_t(H) * 3;
    // Per file: its current picture (kept at the end of the file), whether one is pending and
    // its time stamp.
    struct videoSource {
        videoFrameRecord current;
        bool pending = false;
        bool ended = false;
    } sources[2];
    std::vector<uint8_t> work[2] = {std::vector<uint8_t>(outputBytes), std::vector<uint8_t>(outputBytes)};
    std::vector<int16_t> frame(static_cast<size_t>(samplesPerFrame));
    double audioClock = startOffset;
    double nextVideoTime = 0;
    uint64_t total = 0;
    for (;;) {
        const size_t n = std::fread(frame.data(), 2, frame.size(), source.get());
        if (n == 0)
            break;
        std::fill(frame.begin() + std::ptrdiff_t(n), frame.end(), int16_t(0));
        // In milliseconds, like the picture stamps: a frame of 1152 samples adds 1152 * 1000 /
        // 44100 = 26.12.
        audioClock += double(samplesPerFrame) * 1000.0 / 44100.0;
        total += n * 2;
        if (callback && context1 && context2)
            callback(size ? int(double(total) * 100.0 / double(size)) : 100, context1, context2);
        if (joinedFrames.fetch_add(1) % 15 == 14)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WriteAudioFrame(frame.data());

        // The second file, then the first: their next pictures.
        for (int i : {1, 0}) {
            videoSource& v = sources[i];
            // A pending picture stays until audioClock reaches its stamp, so no further record may
            // be read over it.
            if (v.pending || v.ended)
                continue;
            videoFrameRecord record;
            if (files[i].next(record)) {
                v.current = std::move(record);
                v.pending = true;
            } else {
                v.ended = true;
                v.current.time = i == 1 ? 0 : sources[1].current.time;
            }
        }
        // At 25 pictures a second the step is 40 ms. With startOffset 0 and frames of 1152 samples
        // the clock reads 26.12, 52.24 and 78.37: pictures go out at the first two, stamped 40 and
        // 80, and none at the third.
        if (audioClock >= nextVideoTime && framesPerSecond > 0) {
            nextVideoTime += 1000.0 / framesPerSecond;
            // Each file's picture on a canvas of the output size: a pending 176 x 144 picture
            // doubled, a picture of another size placed at the canvas's origin.
            for (int i = 0; i < 2; ++i) {
                std::fill(work[i].begin(), work[i].end(), uint8_t(0));
                const videoFrameRecord& c = sources[i].current;
                if (c.picture.empty())
                    continue;
                if (c.format == 2 && sources[i].pending && c.time != 0 && W == 2 * c.width && H == 2 * c.height)
                    rgb24Upscale2x(c.picture.data(), work[i].data(), c.width, c.height);
                else
                    rgb24Blit(c.picture.data(), work[i].data(), 0, 0, c.width, c.height, W, H, 1);
            }
            // With H = 288, divisor = 4 and rowMargin = 8 the inset starts at row 288 - 72 - 8 =
            // 208 and ends at row 279, which leaves 8 rows above it.
            if (inset && divisor > 0 && !sources[1].current.picture.empty())
                // Rows are stored bottom-up: the inset's rows end rowMargin rows below the top.
                rgb24Blit(work[1].data(), work[0].data(), columnMargin, H - H / divisor - rowMargin, W, H, W, H,
                          divisor);
            EncodeVideoFrame(work[0].data(), W, H, uint32_t(nextVideoTime));
        }
        for (videoSource& v : sources)
            if (v.pending && audioClock >= double(v.current.time))
                v.pending = false;
    }
    CloseOutput();
    if (kind == CONTENT_AVI || kind == CONTENT_MOV) {
        std::string result;
        if (!RemuxToContainer(destination, kind, result))
            return false;
    }
    log("File conversion was successful");
    return true;
}

// Audio is written as bare samples. Each picture goes behind an 8-byte head, its time in
// milliseconds and its size, which is not the record layout that videoFrameFileReader reads.
bool ContentEngine::DemuxToFiles(const std::string& sourcePath, const std::string& rawDestination,
                                 const std::string& pictureDestination)
{
    if (!OpenInput(sourcePath))
        return false;
    filePointer raw(std::fopen(rawDestination.c_str(), "wb"));
    filePointer pictures(std::fopen(pictureDestination.c_str(), "wb"));
    if (!raw || !pictures) {
        CloseInput();
        return false;
    }
    double audioTime = 0, videoTime = 0;
    bool ok = true;
    std::vector<uint8_t> work;
    for (;;) {
        const int result = ReadFrame(work, false);
        if (result == CONTENT_END)
            break;
        if (result == CONTENT_OTHER) {
            log("Error converting");
            ok = false;
            break;
        }
        if (result == CONTENT_AUDIO) {
            // Set before audioTime moves on, so the pictures after this block are stamped from the
            // block's start, each videoPeriod later than the one before. A block of 320 bytes at
            // 8000 Hz is 160 samples and moves audioTime by 0.02 s.
            videoTime = audioTime;
            if (!work.empty())
                std::fwrite(work.data(), 1, work.size(), raw.get());
            if (samplesPerSecond > 0)
                audioTime += double(work.size() / 2) / double(samplesPerSecond);
        } else if (result == CONTENT_PICTURE) {
            uint8_t head[8];
            putLittleEndian32(head, uint32_t(videoTime * 1000));
            putLittleEndian32(head + 4, uint32_t(work.size()));
            std::fwrite(head, 1, 8, pictures.get());
            std::fwrite(work.data(), 1, work.size(), pictures.get());
            videoTime += videoPeriod;
        }
    }
    const int rate = samplesPerSecond;
    CloseInput();
    // ok stands last, so that an earlier read error does not skip the flushes.
    ok = std::fflush(raw.get()) == 0 && std::fflush(pictures.get()) == 0 && ok;
    raw.reset();
    pictures.reset();
    // downsampleTo8k works on the raw file by its path, so both files are closed first. A rate of
    // 0 is unknown and leaves the samples as they are.
    if (ok && rate != 8000 && rate > 0)
        ok = downsampleTo8k(rate, rawDestination, this);
    return ok;
}

MediaBox::MediaBox(const char* boxType, int fieldCapacity) : capacity(fieldCapacity > 0 ? size_t(fieldCapacity) : 0)
{
    std::memset(type, ' ', sizeof type);
    for (size_t i = 0; boxType && i < 4 && boxType[i]; ++i)
        type[i] = boxType[i];
}

// The element size follows kind: 4 bytes for 1, 2 bytes for 2, otherwise 1. The bytes are copied
// in the order given, and a null pointer leaves the field zeroed. Returns false once the box holds
// capacity fields.
bool MediaBox::AddField(const char* name, int kind, int count, const void* bytes)
{
    if (fields.size() >= capacity || count < 0)
        return false;
    const size_t element = kind == 1 ? 4 : kind == 2 ? 2 : 1;
    field f;
    f.name = name ? name : "";
    f.bytes.assign(element * size_t(count), 0);
    if (bytes && !f.bytes.empty())
        std::memcpy(f.bytes.data(), bytes, f.bytes.size());
    fields.push_back(std::move(f));
    return true;
}

// Repeats value count times, high byte first: 0x0102 with kind 2 and count 2 gives 01 02 01 02. A
// negative count builds nothing and is refused by AddField.
bool MediaBox::AddValue(const char* name, int kind, int count, uint32_t value)
{
    const size_t element = kind == 1 ? 4 : kind == 2 ? 2 : 1;
    std::vector<uint8_t> bytes(element * size_t(count > 0 ? count : 0));
    for (size_t at = 0; at < bytes.size(); at += element)
        for (size_t b = 0; b < element; ++b)
            bytes[at + b] = uint8_t(value >> (8 * (element - 1 - b)));
    return AddField(name, kind, count, bytes.data());
}

bool MediaBox::Serialize(std::vector<uint8_t>& destination)
{
    destination.clear();
    return serialize(destination, 0);
}

// Writes this box, its children inside it and then its siblings after it. Everything is built in
// own first, so a failure adds nothing to destination. depth grows along both links, which also
// ends a chain that loops back on itself.
bool MediaBox::serialize(std::vector<uint8_t>& destination, int depth)
{
    if (depth > 64)
        return false;
    // The cache holds the box as first written, siblings included, so a tree must be complete
    // before its first Serialize.
    if (serialized) {
        destination.insert(destination.end(), cache.begin(), cache.end());
        return true;
    }
    std::vector<uint8_t> own(8);
    std::memcpy(own.data() + 4, type, 4);
    for (const field& f : fields)
        own.insert(own.end(), f.bytes.begin(), f.bytes.end());
    if (child && !child->serialize(own, depth + 1))
        return false;
    if (own.size() > 0xFFFFFFFFu)
        return false;
    // Taken after the child and before the siblings, as a box's length covers its head and
    // contents only: 8 bytes of head, a 4-byte field and an empty child of 8 give 20.
    const auto length = uint32_t(own.size());
    for (int i = 0; i < 4; ++i)
        own[size_t(i)] = uint8_t(length >> (8 * (3 - i)));
    if (next && !next->serialize(own, depth + 1))
        return false;
    cache = std::move(own);
    serialized = true;
    destination.insert(destination.end(), cache.begin(), cache.end());
    return true;
}

} // namespace vq
