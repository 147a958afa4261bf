#pragma once
// Base of the video codec stacks: 24-bit RGB pictures (rows bottom-up, blue-green-red) are
// converted to planar YUV 4:2:0, encoded by the codec library and handed to the subclass's
// packetiser; received packets are handed to the subclass, which assembles and decodes them.
//
// The codec objects drive a stack without sockets: Activate, OpenEncoder when the picture size
// changed, EncodeFrame per picture (the packets leave through the data callback), DecodeVideo
// per received packet, Deactivate. Encoding and decoding of one stack run under its video lock,
// so they never overlap.
//
// Picture buffers are sized to the pictures in use (never beyond 16CIF, 1408 x 1152) and kept.
#include "core/util/systemLibrary.h"
#include "media/RTPStack.h"
#include "media/lavcEngine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class RTPData;

constexpr int VIDEO_MAX_WIDTH = 1408;
constexpr int VIDEO_MAX_HEIGHT = 1152;
// Bytes of the largest RGB picture: DecodeVideo's output buffer holds this many.
constexpr int VIDEO_MAX_PICTURE_BYTES = VIDEO_MAX_WIDTH * VIDEO_MAX_HEIGHT * 3;
// The built-in engine's table of encoded pieces.
constexpr int VIDEO_PIECE_COUNT = 16;
constexpr int VIDEO_PIECE_BYTES = 3000;

// A finished video recording to be joined with its audio: the audio conversion of the recording
// (may be none), the raw 16-bit mono 44100 Hz audio, the two video frame files (a 32-bit header
// word, then per picture a 64-bit time stamp in ms, a 32-bit size, a 32-bit picture format, a
// 32-bit flag and the picture, all little-endian) and the media file to make of them.
struct videoRecordingJob {
    using progressCallback = void (*)(int percent, void* user, void* context);
    using completionCallback = void (*)(void* user, void* context, bool ok);
    std::unique_ptr<RTPStack::recordingJob> audioConversion;
    std::string audioPath;
    std::string videoPath1;
    std::string videoPath2;
    std::string outputPath;
    int audioOffset = 0;       // ms
    int conversionParam = 0;   // the container kind of the content engine
    bool conversionFlag = false; // the second video inset into the first
    progressCallback conversionCallback = nullptr;
    void* user = nullptr;
    void* context = nullptr;
    completionCallback completion = nullptr;
    std::atomic<bool> abort{false};
};

// Joins the recording into its output file through a content engine made for it, deletes the
// audio and the two frame files and tells the completion callback; returns 0. The frame rate is
// that of the flagged pictures within the audio's duration (at least 1).
int videoRecordingJoin(videoRecordingJob* job);

class VideoRTPStack : public RTPStack {
public:
    VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width, int height,
                  int payloadType, int debugLevel, int interfaceIndex);
    ~VideoRTPStack() override;

    // ---- replaced slots of the RTP stack
    bool Activate() override;
    void Deactivate() override;
    void OnHold() override;
    const char* GetCodecName() override { return "Video"; }
    using RTPStack::ProcessPacket;
    void ProcessPacket(RTPData* packet) override;
    void SendFrame(const uint8_t*, int32_t) override {}
    // Socket path: takes up to 5 waiting datagrams into the reorder slots, then decodes the
    // oldest ones (up to 6); the first picture goes to OnNewFrame and the answer is true.
    bool ReceiveAndPlay() override;
    // The video stack of the ring that the first audio stack with its own packet thread belongs
    // to (the first one after that audio stack); null without such a ring.
    RTPStack* GetLinkedStack() override;
    // File playback: the picture of the open media file at the partner stack's playback
    // position, sent when it is QCIF or CIF (the encoder takes its size).
    void PlayFileFrame() override;

    // ---- slots of the video stacks
    using RTPStack::DecodeBuffer;
    // Wraps the bytes as a packet of this stack and decodes it.
    virtual bool DecodeBuffer(const uint8_t* bytes, int length, uint8_t* picture, int* width, int* height);
    // Depacketises, assembles and decodes; true with an RGB picture (picture holds
    // VIDEO_MAX_PICTURE_BYTES) and its size when one came out. The base answers true without one.
    virtual bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height);
    // Encodes one RGB picture of the encoder size into output; the encoded length.
    virtual int EncodeVideo(const uint8_t* picture, int length, uint8_t* output);
    virtual void OnNewFrame(const uint8_t* picture, int width, int height);
    // A zero width or height keeps the current one.
    virtual bool OpenEncoder(int width, int height);
    virtual bool OpenDecoder();
    virtual void OnRTPCallBack(const uint8_t* bytes, int length);
    virtual void OnRFC2190CallBack(const uint8_t* data, int length, const uint8_t* header, int headerLength,
                                   void* stack, bool last);
    virtual void OnPeriodicCheck() {}
    virtual void CreateDecoder() {}
    virtual void CreateEncoder() {}

    // ---- operations
    // Joins the finished recording on a thread of its own (one before it is waited for first);
    // the stack's destruction aborts and waits for it.
    void StartRecordingJoin(std::unique_ptr<videoRecordingJob> job);
    void WaitRecordingJoin();
    // Send pipeline of one picture: the encoded length, 0 when nothing was encoded, -1 when the
    // picture is refused (inactive stack, one-picture-per-second mode, too short for the size).
    int EncodeFrame(const uint8_t* picture, int length);
    bool OpenCodecs(int width, int height);
    // No media-library engine exists here: asking for it logs and keeps the codec library.
    void SelectCodecLibrary(bool intel, bool encodeWithFfmpeg);
    void SetBuiltInCodec(bool on) { builtInCodec = on; }
    void SetBitRate(int bits);
    void SetKeyPictureInterval(int pictures);
    void SetOnePicturePerSecond(bool on) { onePerSecond = on; }
    bool GetOnePicturePerSecond() const { return onePerSecond; }
    void SetRateControl(bool enabled, int target)
    {
        rateControl = enabled;
        rateTarget = target;
    }
    void SetProfile(int value) { profile = value; }
    int GetProfile() const { return profile; }
    void SetLevel(int value) { level = value; }
    int GetLevel() const { return level; }
    int GetWidth() const { return encoderWidth; }
    int GetHeight() const { return encoderHeight; }
    int GetBitRateSetting() const { return bitRate; }
    int GetKeyPictureInterval() const { return keyInterval; }
    int GetFrameRate() const { return frameRate; }
    // Pictures per second the encoder is opened for (its time base); 0 or less keeps 20.
    void SetFrameRate(int value) { frameRate = value > 0 ? value : 20; }
    const uint8_t* GetDecodedPicture() const { return decodedCopy.data(); }
    int GetDecodedWidth() const { return decodedWidth; }
    int GetDecodedHeight() const { return decodedHeight; }
    const uint8_t* GetLocalPicture() const { return localCopy.data(); }
    int GetLocalWidth() const { return localWidth; }
    int GetLocalHeight() const { return localHeight; }
    int GetMeasuredFrameRate() const { return measuredRate; }
    // Video format index of the received pictures (0 until a packet said it).
    int GetSourceFormat() const { return sourceFormat; }
    void RestartPictureFilter();
    bool PictureFilterPasses();
    void SetKeyPictureWait(bool on) { keyWait = on; }
    void SetFlip(bool on) { flip = on; }
    bool KeyPictureSeen() const { return keySeen; }
    // Stores one piece of the built-in encoder (at most VIDEO_PIECE_COUNT of VIDEO_PIECE_BYTES;
    // longer pieces are cut, further ones dropped).
    void StorePiece(const uint8_t* data, int length);
    int GetPieceCount() const { return pieceCount; }
    // The name the codec library is loaded by ("avcodec.dll").
    void SetLibraryName(const std::string& name) { libraryName = name; }
    moduleHandle GetLibraryModule() const { return module; }

    // The process-wide second of the one-picture-per-second mode (tests).
    static void ResetPictureSecond();

protected:
    // Loads the codec library and installs its log callback; false (module null) when missing.
    bool LoadCodecLibrary();
    void UnloadCodecLibrary();
    // Codec-specific settings of a freshly set-up encoder context before it is opened; the base
    // asks for RTP-sized pieces of the payload limit.
    virtual void ConfigureEncoder(void* context);
    // Codec-specific settings of a freshly set-up decoder context before it is opened.
    virtual void ConfigureDecoder(void*) {}
    // Closes and frees the encoder and decoder contexts and pictures.
    void FreeEncoder();
    void FreeDecoder();
    // EncodeVideo with the built-in engine: the pieces go to the piece table, the encoded
    // picture into output (builtInLength bytes); 0.
    int EncodeBuiltIn(const uint8_t* picture, int length, uint8_t* output);
    // Converts the decoder's picture into RGB in picture (bottom-up rows); false when its size
    // is odd or beyond 16CIF.
    bool DecodedPictureToRgb(uint8_t* picture, int* width, int* height);
    // The other video stacks of this stack's ring, in ring order.
    void OtherRingVideoStacks(std::vector<VideoRTPStack*>& out);
    // The first video stack after the given stack in its ring; null when none.
    VideoRTPStack* VideoStackAfter(RTPStack* stack);
    // Sets the key-picture flags of the received picture.
    void MarkKeyPicture()
    {
        keySeen = true;
        keyInPacket = true;
    }
    // The millisecond clock of the pipelines (monotonic); the timestamp advance, the reopen
    // rule and the frame-rate measurement read it.
    virtual int64_t NowMs() const;

    std::recursive_mutex videoLock;
    std::string libraryName = "avcodec.dll";
    moduleHandle module = nullptr;
    void* encoderCodec = nullptr;
    void* encoderContext = nullptr;
    void* encoderPicture = nullptr;
    void* decoderCodec = nullptr;
    void* decoderContext = nullptr;
    void* decoderPicture = nullptr;

    int encoderWidth, encoderHeight;
    int decodedWidth = 176, decodedHeight = 144;
    int localWidth = 176, localHeight = 144;
    std::vector<uint8_t> decodedCopy, localCopy, working, yuv, planar, encoded, filePicture;
    // The H.263 macroblock records the encoder gave with the last picture (sideLength bytes).
    std::vector<uint8_t> sideData;
    int sideLength = 0;
    int frameRate = 20;
    int bitRate = 352000;
    int keyInterval = 10;
    int payloadLimit = 1024;
    int profile = 0, level = 0;
    int measuredRate = 0;
    int64_t windowStart;
    int windowPictures = 0;
    int lastEncodedWidth = 0;
    int64_t lastReopen;
    int lastPictureType = 0;
    // The encoder is opened again for a new picture rate measured (after the five-second rule),
    // unless the stack's encoder follows the rate of its pictures while it stays open.
    bool reopenOnRate = true;
    int sourceFormat = 0;
    int64_t pictureCount = 0;
    bool onePerSecond = false;
    bool rateControl = false;
    int rateTarget = 0;
    bool intelLibrary = false;
    bool encodeWithFfmpeg = false;
    bool builtInCodec = false;
    // The built-in engine's decoder and encoder, and the length of the picture it last encoded.
    LavcCodec builtInDecoder, builtInEncoder;
    int builtInLength = 0;
    uint8_t pieces[VIDEO_PIECE_COUNT][VIDEO_PIECE_BYTES];
    int pieceLengths[VIDEO_PIECE_COUNT] = {};
    int pieceCount = 0;
    bool keySeen = false;
    bool keyInPacket = false;
    bool keyWait = false;
    bool flip = false;
    bool sourceLock = true;
    // Picture selection among the linked streams: the entry shown and the one encoded.
    bool selectionMode = true;
    int selectReceive = 0, selectSend = 0;
    bool resumeOnHold = false;
    bool filterEnabled = true;
    int64_t filterInterval = 1, filterDue;
    bool periodicEnabled = false;
    int64_t periodicInterval = 5, periodicDue;

private:
    std::unique_ptr<videoRecordingJob> joinJob;
    std::thread joinThread;
};

} // namespace vq
