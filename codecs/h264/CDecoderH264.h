#pragma once
// The whole state of one H.264 decoder instance (Baseline, CAVLC, frames) and its NAL unit
// entry. Reached from outside only through the table of H264DecoderApi.h.
#include "codecs/h264/BitReader.h"
#include "codecs/h264/CPayloadH264.h"
#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264/H264ImageInfo.h"
#include "codecs/h264/H264ParameterSets.h"
#include "codecs/h264/VED264DEC_CImagePoolH264.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace vq {

// Internal result codes; h264DecDecode maps them to the public statuses.
namespace h264code {
constexpr int32_t kOk = 0;
constexpr int32_t kInvalidSet = 2;        // missing or invalid PPS/SPS, bad FMO map type
constexpr int32_t kTooLarge = 3;          // payload too large, or no picture pool
constexpr int32_t kUnsupportedSlice = 4;  // B, SP or SI slice
constexpr int32_t kReorderingList = 5;
constexpr int32_t kTooManySlices = 6;
constexpr int32_t kFirstMbOutside = 9;
constexpr int32_t kSetIdTooLarge = 17;
constexpr int32_t kCabac = 18;
constexpr int32_t kFiller = 19;
constexpr int32_t kNoStopBit = 20;
constexpr int32_t kNoPicture = 21;
constexpr int32_t kAwaitingIntra = 22;
constexpr int32_t kBadPpsId = 23;
constexpr int32_t kMarkingList = 28;
constexpr int32_t kHrd = 29;
constexpr int32_t kOutOfRange = 30;
constexpr int32_t kRefIdxPastList = 31;
constexpr int32_t kBadSpsId = 32;
constexpr int32_t kNoData = 35;
constexpr int32_t kRefIdxOverride = 36;
constexpr int32_t kBadCode = 37; // an Exp-Golomb code the reader cannot hold
} // namespace h264code

// Per macroblock: what neighbour lookups and concealment need. The slice is kept as a stamp
// (see CDecoderH264::sliceOf); records of the border ring and of macroblocks no slice of the
// current picture has decoded hold a stamp below the picture's base, -1 or an earlier picture's.
struct H264MbRecord {
    int32_t kind = 0;
    int32_t sliceStamp = -1;
    std::array<int8_t, 16> refIdx{};               // per 4x4 block, raster order (4 y + x); -1 none or intra
    std::array<std::array<int16_t, 2>, 16> mv{};   // per 4x4 block, raster order, quarter samples
    std::array<int8_t, 16> intra4x4Modes{};        // per 4x4 block, raster order
    int32_t intraChromaPredMode = 0;
    int32_t codedBlockPattern = 0; // luma quadrants in bits 0-3, chroma (0, 1, 2) in bits 4-5
    int32_t qp = 0;
    int32_t qpC = 0;
    // TotalCoeff per 4x4 block: luma 0-15 in raster order, Cb 16-19, Cr 20-23 (raster in 2x2).
    std::array<uint8_t, 32> coefficientCounts{};
    std::array<uint8_t, 4> subMbType{};
};

// A motion vector of a record as one word, and two of them compared so.
inline uint32_t vectorWord(const std::array<int16_t, 2>& v) {
    uint32_t x;
    std::memcpy(&x, v.data(), 4);
    return x;
}
inline bool sameVector(const std::array<int16_t, 2>& a, const std::array<int16_t, 2>& b) {
    return vectorWord(a) == vectorWord(b);
}

constexpr int32_t kMbKindIntra4x4 = 4096;
constexpr int32_t kMbKindIntra16x16 = 12288;
constexpr int32_t kMbKindPSkip = 2303;
inline bool isIntraKind(int32_t kind) { return (kind & 12288) != 0; }

constexpr int32_t kMbKindInter16x16 = 2048;
constexpr int32_t kRefListSize = 33;

struct H264SliceRecord {
    int32_t disableDeblockingFilterIdc = 0;
    int32_t filterOffsetA = 0;
    int32_t filterOffsetB = 0;
    int32_t constrainedIntraPred = 0;
    const int32_t* refList = nullptr; // pool distances; the default list, a fixed one or builtList
    std::array<int32_t, kRefListSize> builtList{};
    int32_t mapUnitsInSliceGroup0 = 0;
};

struct H264MarkingEntry {
    int32_t operation = 0;
    int32_t operand1 = 0;
    int32_t operand2 = 0;
};

struct H264ReorderingEntry {
    int32_t idc = 0;
    int32_t value = 0;
};

// The picture order count of a frame (ITU-T H.264 clause 8.2.1, top field value) for the
// state's slice values; updates the state as that clause's "previous" values.
int32_t computePoc(CPocState& state, const H264SeqParameterSet& sps, uint32_t nalType, bool isReference,
                   int32_t frameNum);

class H264MacroblockDecoder;

class CDecoderH264 {
public:
    CDecoderH264(const ProcessorInfo* processor, const ThreadServices* threads);
    ~CDecoderH264();
    CDecoderH264(const CDecoderH264&) = delete;
    CDecoderH264& operator=(const CDecoderH264&) = delete;

    int32_t decodeNalUnit(const uint8_t* data, int32_t length, uint32_t timestamp, H264OutputPicture** out);
    int32_t InitNewSequence(int32_t spsId);
    int32_t computeDpbFrames() const;
    void resetDecoding();
    void startIntraRefresh(uint32_t frames);
    void setPayloadMode(int32_t mode);
    void setNoDisplay(uint8_t flag, int32_t count);
    void setBatchCapacity(int32_t n);
    void fillOutput(VED264DEC_CImage* picture);

    // Parameter sets.
    int32_t decodeSeqParameterSet();
    int32_t decodePicParameterSet();
    // Slice header and SEI.
    int32_t decodeSliceHeader(uint32_t sliceIndex, int32_t* sliceType, bool* skipSlice);
    int32_t decodeSei();
    uint32_t nextMbInSliceGroup(uint32_t mbAddress) const;
    // Reference lists, marking and picture order count.
    int32_t buildRefList(int32_t frameNum, uint32_t sliceIndex);
    void computePicNums();
    void initRefList(uint32_t sliceIndex);
    int32_t reorderShortTerm(int32_t picNum, int32_t* refIdx, uint32_t sliceIndex);
    int32_t reorderLongTerm(int32_t longTermPicNum, int32_t* refIdx, uint32_t sliceIndex);
    void executeMarking();
    void updatePoc();

    H264MbRecord& mbAt(uint32_t address) {
        return mbRecords[(address / picWidthInMbs + 1) * (picWidthInMbs + 2) + address % picWidthInMbs + 1];
    }
    // The slice of the current picture that decoded a record, -1 for none.
    int32_t sliceOf(const H264MbRecord& r) const { return r.sliceStamp >= sliceBase ? r.sliceStamp - sliceBase : -1; }
    void setSlice(H264MbRecord& r, int32_t slice) const { r.sliceStamp = slice < 0 ? -1 : sliceBase + slice; }

    // Fields; the names are those the whole decoder uses.
    std::unique_ptr<VED264DEC_CImagePoolH264> imagePool;
    VED264DEC_CImage* previousPicture = nullptr;
    int32_t activePpsId = 0x7fffffff;
    int32_t activeSpsId = 0x7fffffff;
    int32_t currentPoc = 0;
    int32_t currentFrameNum = -1;
    int32_t numRefIdxActiveMinus1 = -1;
    uint32_t reorderingPresent = 0;
    uint32_t adaptiveMarking = 0;
    int32_t longTermCount = 0;
    // Written by the parser for every macroblock: apart from what the other workers read.
    alignas(64) int32_t sliceQp = 0;
    int32_t sliceQpC = 0;
    alignas(64) uint8_t markingExecuted = 0;
    uint32_t decodedMbCount = 0;
    uint32_t intraMbCount = 0;
    uint8_t awaitingIntra = 1;
    std::array<H264MarkingEntry, 30> markingList{};
    std::array<H264ReorderingEntry, 30> reorderingList{};
    uint32_t markingCount = 0;
    int32_t maxLongTermFrameIdx = -1;
    H264SeqParameterSet* activeSps = nullptr; // a copy taken when the sequence started
    H264PicParameterSet* activePps = nullptr;
    std::vector<H264SeqParameterSet> spsTable;
    std::vector<H264PicParameterSet> ppsTable;
    uint8_t sliceGroupMapStale = 1;
    uint8_t sequenceRestart = 1;
    uint32_t allocatedWidth = 0;
    uint32_t allocatedHeight = 0;
    uint8_t noDisplay = 0;
    int32_t noDisplayCount = -1;
    uint32_t picWidthInMbs = 0;
    uint32_t frameHeightInMbs = 0;
    uint32_t picSizeInMbs = 0;
    int32_t lumaOffset = 0;
    int32_t lumaStride = 0;
    int32_t chromaUOffset = 0;
    int32_t chromaVOffset = 0;
    std::array<int32_t, 16> blockOffsetLuma{};
    std::array<int32_t, 16> blockOffsetHalf{};
    std::array<int32_t, 16> blockOffsetCoef{};
    std::array<int32_t, 4> quadOffsets{0, 2, 16, 18};
    VED264DEC_CImage* currentPicture = nullptr;
    VED264DEC_CImage* pendingConcealed = nullptr;
    H264ImageInfo imageInfo;
    std::vector<H264SliceRecord> sliceTable;
    uint32_t sliceCount = 0;
    std::vector<uint8_t> sliceGroupMap;
    // The parser's reader moves with every code it reads: on cache lines of its own, so that the
    // workers reading the records and the slice table beside it do not share them.
    alignas(64) BitReader bits;
    alignas(64) std::unique_ptr<CPayloadH264> payload;
    uint32_t packetTimestamp = 0;
    std::vector<H264MbRecord> mbRecords;
    // The stamp of the current picture's slice 0. Each fresh picture moves it past every stamp of
    // the one before, so its records read as not decoded without being written.
    int32_t sliceBase = 0;
    uint8_t threaded = 0;
    uint32_t batchCapacity = 128;
    const ThreadServices* threadServices = nullptr;
    std::unique_ptr<H264MacroblockDecoder> macroblocks; // slice data, reconstruction and deblocking
    H264OutputPicture output;
    std::array<H264PlaneDesc, 3> outputPlanes{};

private:
    int32_t loadPacket(const uint8_t* data, int32_t length, uint32_t timestamp);
    int32_t decodeSlice();
    // Decodes the macroblocks of the slice; deblocks the picture once its last one is decoded.
    int32_t decodeSliceData(uint32_t sliceIndex, int32_t sliceType);
    int32_t skipVui();
    int32_t skipHrd();
    // Takes the next pool picture as the current one, ready to be decoded into.
    void takeFreshPicture();
    void resetSliceNumbers();
    // The plane layout of the active sequence's pictures.
    void applySequenceFormat(VED264DEC_CImage* p) const;
    void concealMissing();
    bool isLongTermDistance(int32_t d) const;

    H264SeqParameterSet activeSpsCopy_;
    H264SeqParameterSet scratchSps_;
    uint32_t nalType_ = 0;
    int32_t isReferenceNal_ = 0;
};

} // namespace vq
