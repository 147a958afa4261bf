#pragma once
// The media file engine of the older framework: writes recordings with audio and video frame by
// frame (WAV, MPEG, AVI, QuickTime, MP4, Ogg) and reads media files (WAV, MP3, MP4, MOV, MPEG,
// Ogg ...) packet by packet for playback, as 16-bit samples at the file's own rate and channel
// count, and as RGB24 pictures (bottom-up rows). Every RTP stack owns one for file playback, the
// player and recorder layers derive their own from it.
//
// The FFmpeg libraries ("avformat.dll", "avcodec.dll") are loaded when the engine is activated
// and called through their run-time bindings; without them activation fails and every read
// answers "not open". The engine starts no thread: each operation runs on its caller's thread.
// A read holds the engine's lock for the whole read and decode; CloseInput first clears the open
// flag and then takes the same lock, so a close from another thread waits for a read in
// progress and later reads answer "not open". Writing has no lock: callers serialise it.
#include "core/util/systemLibrary.h"
#include "framework/BasicObject.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class RTPStack;

// Containers of ContentEngine::OpenOutput and ContentEngine::OpenInputFormat.
enum ContentKind : int {
    CONTENT_AUTO = 0,   // deduced from the file name
    CONTENT_RAW = 1,
    CONTENT_MPEG = 2,
    CONTENT_AVI = 3,    // written as MPEG, then rewritten as AVI
    CONTENT_MOV = 4,    // written as MPEG, then rewritten as QuickTime
    CONTENT_MP2 = 5,
    CONTENT_MP3 = 6,
    CONTENT_MP4 = 7,
    CONTENT_WAV = 8,
    CONTENT_OGG = 9,
};
// The text of kinds 1 to 9; null for any other value.
const char* contentKindName(int kind);

// Results of the reading operations.
enum : int {
    CONTENT_AUDIO = 0,       // samples delivered (or decoded)
    CONTENT_PICTURE = 1,     // an RGB24 picture delivered, bottom-up rows
    CONTENT_END = 2,         // end of the media, or no stream of the wanted kind
    CONTENT_OTHER = 3,       // a packet of a stream that is neither audio nor video
    CONTENT_NOTHING = 4,     // not open, unchosen stream, picture incomplete or not due yet
};

// Width and height of a picture format index of a video frame file (1 128 x 96, 2 176 x 144,
// 3 352 x 288, 4 704 x 576, 5 1408 x 1152, 6 320 x 240, 7 640 x 480, 8 800 x 600); false for
// any other index.
bool videoFormatSize(int format, int& width, int& height);

// One picture of a video frame file: RGB24, rows bottom-up.
struct videoFrameRecord {
    uint32_t time = 0;   // ms
    int format = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> picture;
};

// Reads a video frame file: a 32-bit little-endian header word, then records of a 64-bit time
// stamp (ms, low 32 bits used), a 32-bit length, a 32-bit picture format index and a 32-bit flag
// word before the picture, all little-endian. Each record is checked before its picture is read:
// an unknown format index or a length other than width x height x 3 of its format is skipped, a
// length past the end of the file ends the file.
class videoFrameFileReader {
public:
    videoFrameFileReader() = default;
    ~videoFrameFileReader() { close(); }
    videoFrameFileReader(const videoFrameFileReader&) = delete;
    videoFrameFileReader& operator=(const videoFrameFileReader&) = delete;
    // Opens the file and reads its header word; false when it cannot be opened.
    bool open(const std::string& path);
    void close();
    uint32_t headerWord() const { return header; }
    // The next valid record; false at the end of the file.
    bool next(videoFrameRecord& record);

private:
    FILE* file = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    uint32_t header = 0;
};

// A builder of size-prefixed box trees (QuickTime and MP4 atoms): a four-character type, up to
// a capacity of fields (kind 1: 32-bit elements, 2: 16-bit elements, else bytes), a first child
// and a next sibling. The serialized form is cached by the first Serialize.
class MediaBox {
public:
    MediaBox(const char* type, int fieldCapacity);
    void SetChild(MediaBox* box) { child = box; }
    void SetNext(MediaBox* box) { next = box; }
    // The element bytes as given (null: zeros); false when the capacity is used up.
    bool AddField(const char* name, int kind, int count, const void* bytes);
    // count elements of 4, 2 or 1 bytes (kind 1, 2, other) holding value big-endian.
    bool AddValue(const char* name, int kind, int count, uint32_t value);
    // The box, its children inside its size, then its siblings; false for a tree deeper than
    // 64 boxes or a box over 4 GB.
    bool Serialize(std::vector<uint8_t>& destination);

private:
    bool serialize(std::vector<uint8_t>& destination, int depth);
    struct field {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    char type[4];
    size_t capacity;
    std::vector<field> fields;
    MediaBox* child = nullptr;
    MediaBox* next = nullptr;
    bool serialized = false;
    std::vector<uint8_t> cache;
};

class ContentEngine : public BasicObject {
public:
    // Most samples one ReadAudio delivers (the capacity of the sample FIFO).
    static constexpr int maxReadSamples = 327680;
    // Largest picture delivered (1920 x 1080); larger ones are dropped with a log line.
    static constexpr int maxPictureBytes = 1920 * 1080 * 3;

    ContentEngine(RTPStack* progressSink, int width, int height, int frameRate);
    ~ContentEngine() override;

    // Loads the libraries and prepares the engine; repeated calls answer the current state.
    bool Activate() override;
    void Deactivate() override;
    bool LoadLibraries();
    void UnloadLibraries();
    bool IsReady() const { return active.load(); }

    // ---- writing
    // Opens an output of the kind (0: guessed from the name, MPEG when that fails; a name
    // containing "ogg" is Ogg) with one mono audio stream at sampleRate and, when withVideo is 1
    // and the container has a video codec, a video stream of the constructor's size and frame
    // rate. Ogg carries Vorbis (mono, 44100 Hz) and, with video, Theora. Kinds 3 and 4 change the
    // path's extension to "mpeg". False, with the reason logged, on failure.
    bool OpenOutput(std::string& path, int kind, int withVideo, int sampleRate);
    // Encodes and writes exactly GetSamplesPerFrame() samples.
    bool WriteAudioFrame(const int16_t* samples);
    // The last audio of the output, fewer samples than a frame: written as they are where the
    // encoder takes a short last frame (PCM, AAC, FLAC, Vorbis ...), else padded with silence.
    bool WriteLastAudioFrame(const int16_t* samples, int count);
    // Encodes an RGB24 picture (bottom-up rows) of the output's size, stamped time ms from the
    // start; true when the encoder produced a packet (written by WriteVideoPacket; for Ogg, put
    // into the Theora stream). False without a video stream or for another size.
    bool EncodeVideoFrame(const uint8_t* picture, int width, int height, uint32_t time);
    // Writes an encoded picture of the video stream stamped time ms (90 kHz units in the file).
    bool WriteVideoPacket(const uint8_t* data, int length, uint32_t time);
    void CloseOutput();
    // Why the output opened last is not whole (a write, the trailer or the close failed, the
    // first cause only: "No space left on device"); empty while every write went through.
    const std::string& GetOutputFailure() const { return outputFailure; }
    // The audio clock's start of a join of recorded audio and video, in ms.
    void SetAudioOffset(int ms) { startOffset = ms; }
    int GetSamplesPerFrame() const { return samplesPerFrame; }
    // Writes a raw 16-bit mono 44100 Hz file (8000 Hz first widened with upsample 1) as a media
    // file of the kind; kind 1 copies the samples. The callback gets the percentage read when it
    // and both contexts are set.
    using progressCallback = void (*)(int percent, void* context1, void* context2);
    bool ConvertFromRaw(const std::string& source, std::string destination, int kind, int upsample,
                        progressCallback callback, void* context1, void* context2);

    // Joins a raw 16-bit mono 44100 Hz recording (8000 Hz first widened when upsample is 1) with
    // two video frame files into a media file of the kind with video at the constructor's size
    // and frame rate; with inset, the second file's pictures are shown at 1/divisor of their size
    // rowMargin rows below the top and columnMargin columns right of the left edge of the
    // first's. Kinds 3 and 4 end as AVI and QuickTime; kind 1 is refused.
    bool ConvertMedia(const std::string& audio, const std::string& video1, const std::string& video2,
                      std::string destination, int kind, int upsample, bool inset, int rowMargin, int columnMargin,
                      int divisor, progressCallback callback, void* context1, void* context2);
    // Splits a media file into its audio (raw 16-bit, rewritten at 8000 Hz when the stream's
    // rate x channels differs) and its pictures (per picture: 32-bit time stamp in ms, 32-bit
    // length, RGB24 bottom-up, little-endian).
    bool DemuxToFiles(const std::string& source, const std::string& rawDestination,
                      const std::string& pictureDestination);
    // Rewrites a finished ".mpeg" file as AVI (kind 3) or QuickTime (kind 4) beside it and
    // deletes it; resultPath receives the new file's path. Other kinds: false.
    bool RemuxToContainer(const std::string& mpegPath, int kind, std::string& resultPath);
    // Decodes a media file to 8000 Hz mono through the converter entry.
    bool ConvertToMono8k(const std::string& source, const std::string& destination);

    // ---- reading
    // Opens path for reading with the container of kind (0: named like the path's extension,
    // else MPEG); false on failure.
    bool OpenInputFormat(const std::string& path, int kind);
    // Opens a media file for playback: chooses the first audio and the first video stream and
    // opens their decoders. Refuses audio over 48000 Hz or with more than 2 channels.
    bool OpenInput(const std::string& path);
    // Reads and decodes one packet into destination (resized to what was delivered).
    int ReadFrame(std::vector<uint8_t>& destination, bool audioOnly);
    // Delivers count samples (interleaved, at the file's rate: see GetRate) as 2 x count bytes,
    // or a picture met on the way (result 1). At the end of the media with fewer samples left
    // than asked: 2, and the samples stay.
    int ReadAudio(std::vector<uint8_t>& destination, int count);
    // Delivers the next picture once its time stamp (ms from the start) is before dueTime; 4
    // while it is not due yet (the picture stays held).
    int ReadVideo(std::vector<uint8_t>& destination, uint32_t dueTime);
    void CloseInput();
    bool IsOpen() const { return open.load(); }

    // Sampling rate times channels of the chosen audio stream.
    int GetRate() const { return samplesPerSecond; }
    int GetChannels() const { return channels; }
    int GetPictureWidth() const { return pictureWidth; }
    int GetPictureHeight() const { return pictureHeight; }
    // Bytes consumed x 100 / file size; 0 for an empty file.
    int GetReadProgress() const;
    moduleHandle GetFormatLibrary() const { return formatLibrary; }
    moduleHandle GetCodecLibrary() const { return codecLibrary; }

protected:
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    void closeDecoders();
    static void writePacket(void* packet, void* engine);
    bool openVideoEncoder(int formatCodec, bool globalHeader);
    void drainVideoEncoder();
    bool openOgg(const std::string& path, bool withVideo);
    bool writeOggAudio(const int16_t* samples, int count);
    bool encodeOggPicture();
    void closeOgg();
    int decodePicture(const void* packet, std::vector<uint8_t>& destination);

    [[maybe_unused]] RTPStack* progressSink;
    [[maybe_unused]] int outputWidth;
    [[maybe_unused]] int outputHeight;
    [[maybe_unused]] int framesPerSecond;
    uint32_t ownerId;
    std::atomic<bool> active{false};
    moduleHandle formatLibrary = nullptr;
    moduleHandle codecLibrary = nullptr;

    std::recursive_mutex lock;
    std::atomic<bool> open{false};
    std::string path;
    uint64_t sourceSize = 0;
    uint64_t bytesConsumed = 0;
    void* inputFormat = nullptr;
    void* inputContext = nullptr;
    void* packet = nullptr;
    void* audioDecoder = nullptr;
    void* videoDecoder = nullptr;
    void* picture = nullptr;
    int audioStream = -1;
    int videoStream = -1;
    int samplesPerSecond = 0;
    int channels = 0;
    int pictureWidth = 0;
    int pictureHeight = 0;
    double videoPeriod = 0, videoClock = 0, audioClock = 0;

    void* outputContext = nullptr;
    void* outputStream = nullptr;
    void* audioEncoder = nullptr;
    void* videoOutStream = nullptr;
    void* videoEncoder = nullptr;
    void* encodePicture = nullptr;
    bool lastPictureKey = false;
    std::deque<uint32_t> pictureTimes;  // of the pictures in the encoder that have not come out
    int64_t picturesEncoded = 0;
    std::vector<uint8_t> yuv;           // the picture being encoded, planar YUV 4:2:0
    std::vector<uint8_t> encodedVideo;  // what the video encoder made of it
    struct oggOutput;
    std::unique_ptr<oggOutput> ogg;     // the open Ogg output, if any
    int startOffset = 0;
    int samplesPerFrame = 0;
    int64_t samplesWritten = 0;
    bool writeFailed = false;
    std::string outputFailure;
    void noteOutputFailure(int error);
    // Room on the disk for the index of an MP4-family output (a file beside it).
    bool keepIndexRoom();
    void giveBackIndexRoom();
    std::string roomPath;
    int roomFile = -1;
    int64_t roomBytes = 0;
    int64_t packetsMuxed = 0;
    bool headerWritten = false;         // the open output's muxer has written its header

    std::vector<int16_t> decoded;       // samples of the packet just decoded
    std::vector<int16_t> fifo;          // samples waiting for ReadAudio, from fifoStart on
    size_t fifoStart = 0;
    std::vector<uint8_t> planes;        // the decoded picture as one planar YUV 4:2:0 block
    std::vector<uint8_t> frameBuffer;   // what ReadFrame delivered for ReadAudio / ReadVideo
    std::vector<uint8_t> heldPicture;   // ReadVideo: the picture not due yet
    bool pictureHeld = false;
    uint32_t heldPictureTime = 0;
};

} // namespace vq
