#pragma once
// The record of one H.264 encoder: settings, geometry of the current picture size, parameter-set
// tables, picture buffers, macroblock records and the working state of up to eight coders, each
// of which codes one band of macroblock rows as one or more slices.
#include "codecs/h264/H264EncRateControl.h"
#include "codecs/h264/H264EncoderApi.h"

#include <cstddef>
#include <cstdint>

namespace vq {

constexpr int kH264EncMaxCoders = 8;
constexpr uint32_t kH264EncNoCost = 0xFFFFFFFFu;

// Macroblock kind words; the partition mask and shift, intra class and mb_type live in bit fields.
constexpr uint32_t kMbPSkip = 0x000008FF;
constexpr uint32_t kMbP16x16 = 0x00200800;
constexpr uint32_t kMbP16x8 = 0x004103FF;
constexpr uint32_t kMbP8x16 = 0x00420201;
constexpr uint32_t kMbP8x8 = 0x008302FF;     // reference index other than 0
constexpr uint32_t kMbP8x8Ref0 = 0x008402FF;
constexpr uint32_t kMbIntra4x4 = 0x00001000;
constexpr uint32_t kMbIntra16x16 = 0x00003000;
inline bool isIntraKind(uint32_t kind) { return (kind & 0x3000) != 0; }

// Availability bits of a macroblock's neighbours.
constexpr uint8_t kAvailTopRight = 1, kAvailTop = 2, kAvailLeft = 4, kAvailTopLeft = 8;

// Bit writer of one coder: 32-bit words filled from the most significant bit, stored big-endian.
// The buffer grows when a slice outgrows it; a failed growth marks the writer failed and drops bits.
struct EncoderBitWriter {
    uint8_t* bufferStart = nullptr;
    size_t capacity = 0;
    size_t writeOffset = 0; // bytes of whole words stored
    uint32_t bitsUsed = 0;  // bits in word, 0..32
    uint32_t word = 0;
    uint32_t totalBits = 0; // bits of all NAL units emitted in the current picture
    bool failed = false;
    uint32_t bitsWritten() const { return uint32_t(writeOffset * 8 + bitsUsed); }
};

struct EncoderPartition {
    int32_t refIdx = -1;
    int16_t mvX = 0, mvY = 0;
};

struct EncoderMacroblock {
    uint32_t kind = kMbP16x16;
    EncoderPartition partitions[16];
    uint8_t lumaCounts[16] = {};   // total_coeff of the luma blocks (z-scan) kept for nC prediction
    uint8_t chromaCounts[8] = {};  // the chroma AC blocks, Cb 0-3 then Cr 0-3
    uint8_t intra4x4Modes[16] = {}; // z-scan; 2 when the macroblock is not Intra 4x4
    uint8_t chromaMode = 0;
    int32_t sliceId = -1;
    uint32_t codedBlocks = 0;
    uint8_t qp = 0, chromaQp = 0;
    uint8_t available = 0;
    uint32_t cost = kH264EncNoCost;
};

// What the macroblock coder decides and measures for one macroblock (one per coder).
struct MacroblockCodingRecord {
    uint8_t dcCount = 0;
    uint8_t lumaCounts[16] = {};
    uint8_t chromaDcCounts[2] = {};
    uint8_t chromaAcCounts[8] = {};
    uint8_t intra16x16Choice = 0; // mode + 10
    uint8_t intraModes[16] = {};
    uint32_t interCost = kH264EncNoCost;
    uint8_t dcValue = 0;
    uint8_t chromaDc[8] = {}; // chroma DC prediction values, Cb then Cr quarters
};

struct EncoderPictureBuffer {
    uint8_t* pixels = nullptr; // 16-byte aligned
    void* allocation = nullptr;
    EncoderPictureBuffer* next = nullptr;
    EncoderPictureBuffer* previous = nullptr;
};

struct EncoderPictureList {
    EncoderPictureBuffer* head = nullptr; // newest
    EncoderPictureBuffer* tail = nullptr; // oldest
    int32_t count = 0;
    int32_t capacity = 0;
};

EncoderPictureBuffer* takeFreePicture(EncoderPictureList& list);
// Puts the buffer at the head; returns the buffer evicted from the tail when the list was full.
EncoderPictureBuffer* pushPicture(EncoderPictureList& list, EncoderPictureBuffer* buffer);
EncoderPictureBuffer* pictureAt(const EncoderPictureList& list, int32_t n);

struct H264EncoderState;

struct EncoderRowJob {
    H264EncoderState* encoder = nullptr;
    int32_t coder = 0;
    int32_t firstRow = 0;
    int32_t endRow = 0;
};

struct EncoderWorker {
    uint32_t goEvent = 0;
    uint32_t doneEvent = 0;
    EncoderRowJob* job = nullptr;
    uintptr_t thread = 0;
    const ThreadServices* services = nullptr;
    EncoderRowJob jobRecord;
};

struct EncoderCoder {
    alignas(16) uint8_t intraScratch[17 * 32] = {};
    alignas(16) int16_t coefficients[384 + 16 + 8] = {}; // luma, Cb, Cr blocks; Intra 16x16 DC; chroma DC
    alignas(16) int16_t residual[384] = {};
    EncoderBitWriter writer;
    uint32_t pendingSkipRun = 0;
    uint32_t textureBits = 0;
    uint32_t headerBits = 0;
    uint32_t qpSum = 0;
    uint32_t currentQp = 0;
    int32_t sliceStart = 0;
    int32_t prevQp = 0;
    MacroblockCodingRecord coding;
    H264NalUnitNode* nalHead = nullptr;
    H264NalUnitNode* nalCurrent = nullptr;
    H264NalUnitNode* nalContinuation = nullptr;
    FrameRateControl rate;
    size_t nalBufferSize = 16384; // capacity of the coder's new NAL buffers
    bool nalFailed = false;       // a NAL unit of the current picture could not be kept
};

struct SpsEntry {
    int32_t widthInMbsMinus1 = 0;
    int32_t heightInMbsMinus1 = 0;
    uint8_t valid = 0;
};

struct PpsEntry {
    int32_t spsId = 0;
    int32_t deblockingControlPresent = 0;
    int32_t constrainedIntra = 0;
    uint8_t valid = 0;
};

struct H264EncoderState {
    int32_t intra16x16Enabled = 1, intra4x4Enabled = 1, skipEnabled = 1;
    int32_t search16x16 = 1, search16x8 = 1, search8x16 = 1, search8x8 = 1;
    int32_t constrainedIntra = 0;
    int32_t deblockingEnabled = 1;
    SpsEntry spsTable[32];
    PpsEntry ppsTable[32];
    EncoderPictureList freePictures, referencePictures;
    int32_t allocatedWidth = 0, allocatedHeight = 0;
    int32_t encodedWidth = 0, encodedHeight = 0;
    int32_t incomingWidth = 0, incomingHeight = 0;
    int32_t mbColumns = 0, mbRows = 0;
    int32_t numRefFrames = 1;
    uint32_t frameCounter = 0, idrCounter = 0;
    int32_t sliceAlphaOffset = 0, sliceBetaOffset = 0;
    EncoderMacroblock* macroblocks = nullptr;
    size_t macroblockCount = 0;
    EncoderPictureBuffer* currentPicture = nullptr;
    EncoderPictureBuffer* referencePicture = nullptr;
    int32_t ppsId = 0, spsId = 0;
    int32_t sliceType = 2; // 2 I, 0 P
    int32_t maxNalSize = 1200;
    int32_t levelIdc = 20;
    uint32_t lastTimestamp90k = 0;
    const uint8_t* sourceLuma = nullptr;
    int32_t spsState = 0, ppsState = 0;
    size_t lumaOrigin = 0, cbOrigin = 0, crOrigin = 0;
    int32_t lumaStride = 0;
    EncoderCoder coders[kH264EncMaxCoders];
    int32_t constrainedIntraOfPicture = 0;
    int32_t disableDeblockingIdc = 0;
    ProcessorInfo processorInfo;
    uint8_t fastDecision = 1, rateControlEnabled = 1;
    int32_t fixedQp = 32;
    int32_t bitRate = 384000;
    int32_t quality = 85;
    int32_t frameSkipping = 1;
    int32_t bufferMs = 200;
    int32_t pendingIdr = 1;
    int32_t startCodes = 1;
    int32_t headroom = 0;
    int32_t coderCount = 1;
    uint8_t mvdBits[8192] = {};
    const ThreadServices* threadServices = nullptr;
    EncoderWorker* workers = nullptr;
    int32_t workerCount = 0;
    H264EncoderPicture reconstructed;
    H264EncoderPlane reconstructedPlanes[3];
    bool setUpComplete = false; // every buffer of the current size is there

    EncoderMacroblock& mbAt(int32_t x, int32_t y) {
        return macroblocks[size_t(y + 1) * size_t(mbColumns + 2) + size_t(x + 1)];
    }
    uint8_t* lumaOf(EncoderPictureBuffer* p) const { return p->pixels + lumaOrigin; }
    uint8_t* cbOf(EncoderPictureBuffer* p) const { return p->pixels + cbOrigin; }
    uint8_t* crOf(EncoderPictureBuffer* p) const { return p->pixels + crOrigin; }
};

// Set-up and lifetime (H264EncSetUp.cpp).
bool encoderCreate(H264EncoderState& e, const ProcessorInfo& processor, const ThreadServices* threads);
bool encoderSetUp(H264EncoderState& e, int32_t width, int32_t height);
void encoderDestroy(H264EncoderState& e);
int32_t setCoderCount(H264EncoderState& e, int32_t n);
// The table of vector-difference code lengths: entry j is the length of se(v) for v = +-j.
void buildMvdBits(uint8_t* table);

// Frame control (H264EncFrame.cpp): 1 when a picture was produced.
int32_t encoderEncodeFrame(H264EncoderState& e, int32_t width, int32_t height, uint32_t timestampMs,
                           const uint8_t* sourceLuma, uint8_t** pictureOut, H264NalUnitNode** nalListOut);
void codeBand(H264EncoderState& e, int32_t coder, int32_t firstRow, int32_t endRow);
// Extends the borders of a reconstructed picture: 16 samples around the luma plane, 8 around each
// chroma plane, copies of the nearest picture sample.
void padReference(uint8_t* pixels, size_t lumaOrigin, size_t cbOrigin, size_t crOrigin, int32_t stride,
                  int32_t height);
// Gives every coder its own NAL list back: the chaining of the last picture is undone.
void unchainNalLists(H264EncoderState& e);

// Chroma QP of ITU-T H.264 Table 8-15 (offset 0, index clamped to 0..51).
int32_t h264ChromaQp(int32_t qp);

} // namespace vq
