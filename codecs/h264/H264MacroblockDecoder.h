#pragma once
// The macroblock layer of the decoder: the walk over a slice's macroblocks, their syntax and
// CAVLC residuals, intra reconstruction, concealment of what no slice delivered, and the
// deblocking of a finished picture. Works on the decoder object's records and pictures; its own
// buffers are kept for the decoder's lifetime, so decoding allocates nothing per macroblock.
#include "codecs/h264/CFmoHandler.h"
#include "codecs/h264/H264InterPrediction.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

class CDecoderH264;
struct H264MbRecord;
struct H264SliceRecord;

// Internal codes of the macroblock layer (beside those of CDecoderH264.h).
namespace h264code {
constexpr int32_t kPcm = 10;
constexpr int32_t kEndOfSliceData = 20;
constexpr int32_t kSubMbType = 24;
constexpr int32_t kDeblockQp = 25;
constexpr int32_t kChromaPredMode = 26;
constexpr int32_t kCodedBlockPattern = 27;
constexpr int32_t kRefIdx = 33;
constexpr int32_t kMbType = 34;
constexpr int32_t kQpDelta = 38;
} // namespace h264code

// The coefficients of one macroblock, each 4x4 block in raster order.
struct MacroblockCoefficients {
    std::array<std::array<int16_t, 16>, 16> luma{}; // by 4x4 block, raster order of the blocks (4 y + x)
    std::array<int16_t, 16> lumaDc{};               // Intra 16x16 DC array, raster order
    std::array<std::array<int16_t, 4>, 2> chromaDc{};
    std::array<std::array<int16_t, 16>, 8> chromaAc{}; // Cb 0-3, Cr 4-7
};

struct ThreadServices;

class H264MacroblockDecoder {
public:
    explicit H264MacroblockDecoder(CDecoderH264& decoder) : d_(decoder) {}
    ~H264MacroblockDecoder();
    H264MacroblockDecoder(const H264MacroblockDecoder&) = delete;
    H264MacroblockDecoder& operator=(const H264MacroblockDecoder&) = delete;

    // Starts the parse, reconstruction and deblocking workers on the caller's thread services;
    // slices then run through them. Destruction stops them.
    bool startWorkers(const ThreadServices* services);
    bool workersRunning() const { return services_ != nullptr; }

    // Walks the slice from first_mb_in_slice in slice-group order; 9 when it lies outside the
    // picture, else 0 or the deblocking result when the slice completed the picture.
    int32_t decodeSliceData(uint32_t sliceIndex, int32_t sliceType);
    // Macroblocks of the current picture that no slice decoded: zero-motion copies of the
    // previous picture, recorded as P_Skip of the given slice.
    void concealMissing(uint32_t sliceIndex);
    int32_t deblockPicture();
    // Whether the pipeline has filled the current picture's margins already (row by row, as its
    // rows became final), so that the complete picture needs no extension pass.
    bool bordersExtended() const;
    // Builds the slice-group map of the active PPS into the decoder's map when it is stale.
    void updateSliceGroupMap(uint32_t sliceIndex);

    // One macroblock's syntax (mb_type to residual into `into`); 0 or an internal code.
    int32_t decodeMacroblockLayer(uint32_t address, int32_t sliceType, MacroblockCoefficients& into);
    void predictPSkip(uint32_t address);
    void reconstructMacroblock(uint32_t address, const MacroblockCoefficients& from);

    CFmoHandler fmo;

private:
    H264MbRecord& record(uint32_t address);
    // Neighbour records: left, top, top-right, top-left of a macroblock's record.
    H264MbRecord* neighbour(H264MbRecord& r, int which);
    bool available(const H264MbRecord& r, const H264MbRecord* n) const;
    bool intraAvailable(const H264MbRecord& r, const H264MbRecord* n) const;

    // predictPSkip's record, with or without leaving unchanged fields unwritten.
    template <bool keepSame>
    void predictPSkipRecord(uint32_t address);
    int32_t readIntra4x4Modes(H264MbRecord& r);
    int32_t readInterPrediction(H264MbRecord& r, int32_t mbType);
    int32_t readRefIdx();
    // Motion vector prediction of the partition at (x, y) (4x4 units) w blocks wide; shape 1 for
    // 16x8 and 2 for 8x16 partitions (their directional rules), else 0.
    std::array<int16_t, 2> predictVector(H264MbRecord& r, int x, int y, int w, int32_t refIdx, int shape);
    void readResidual(H264MbRecord& r, MacroblockCoefficients& c);
    int32_t lumaNc(H264MbRecord& r, int bx, int by);
    int32_t chromaNc(H264MbRecord& r, int plane, int bx, int by);

    void reconstructIntra(H264MbRecord& r, uint32_t address, const MacroblockCoefficients& c);
    // Motion-compensated prediction plus residual of a P macroblock (P_Skip included).
    void reconstructInter(H264MbRecord& r, uint32_t address, const MacroblockCoefficients& c);
    void reconstructChroma(H264MbRecord& r, uint8_t* cb, uint8_t* cr, int32_t chromaStride,
                           const MacroblockCoefficients& c);
    // The planes of the reference picture that refIdx of the slice names (a missing one falls back
    // to the most recent picture and marks the current one damaged); null when there is none.
    const H264RefPicture* referencePlanes(const H264SliceRecord* slice, int32_t refIdx);
    const H264RefPicture* lookUpReference(const H264SliceRecord* slice, int32_t refIdx);
    int32_t deblockMacroblock(uint32_t address);

    // Pipeline. A job is handed over through two counters (posted by the decoder, finished by
    // the worker); each side spins a short while on the other's counter before it sleeps on its
    // event, and is signalled only when it said it sleeps. Within a slice the three jobs run
    // side by side: the parser fills a ring of entries, the builder follows it macroblock by
    // macroblock, and the filter follows the rows the builder completes.
    struct alignas(64) Worker {
        H264MacroblockDecoder* owner = nullptr;
        void (H264MacroblockDecoder::*job)() = nullptr;
        uint32_t startEvent = 0;
        uint32_t doneEvent = 0;
        bool stop = false;
        std::atomic<uint32_t> posted{0};
        std::atomic<uint32_t> finished{0};
        std::atomic<bool> workerSleeps{false};
        std::atomic<bool> decoderSleeps{false};
        // Within a job: the progress count the worker waits for (see waitForProgress).
        std::atomic<uint32_t> wanted{0};
    };
    static void workerMain(void* worker);
    void start(Worker& w);
    void join(Worker& w);
    // A worker inside its job waits until counter reaches want or flag is set; the producer of
    // the counter calls wakeFor after it moved it.
    void waitForProgress(Worker& self, const std::atomic<uint32_t>& counter, uint32_t want,
                         const std::atomic<bool>& flag);
    void wakeFor(Worker& waiter, uint32_t reached);
    int32_t decodeSliceThreaded(uint32_t sliceIndex, int32_t sliceType);
    // The parser walks the slice into the ring, the builder reconstructs what it parsed, the
    // filter deblocks the rows whose successor row is reconstructed.
    void parseJob();
    void reconJob();
    void deblockJob();
    void deblockReadyRows();

    CDecoderH264& d_;
    MacroblockCoefficients coefficients_;
    // The parser's own state, written for every macroblock; each worker's counters on lines of their own.
    alignas(64) uint16_t decodedBlocks_ = 0; // 4x4 blocks of the current macroblock whose vectors are known

    int64_t skipRun_ = -1;
    alignas(64) const ThreadServices* services_ = nullptr;
    std::array<Worker, 3> workers_{}; // parse, reconstruct, deblock
    // The two batch arrays, used as one ring of 2 x batchCapacity entries.
    std::vector<MacroblockCoefficients> ringEntries_;
    uint32_t parseSlice_ = 0;
    int32_t parseSliceType_ = 0;
    uint32_t sliceFirst_ = 0;
    std::unique_ptr<std::atomic<int32_t>[]> rowProgress_;
    uint32_t rowProgressRows_ = 0;
    // Progress of the running slice: macroblocks parsed and reconstructed, rows completed.
    alignas(64) std::atomic<uint32_t> parsed_{0};
    std::atomic<bool> parseDone_{false};
    alignas(64) std::atomic<uint32_t> built_{0};
    std::atomic<uint32_t> rowsCompleted_{0};
    std::atomic<bool> reconDone_{false};
    // The reference planes of the slice being reconstructed, found once per slice and index.
    // Only the reconstructing thread uses them; sliceRun_ moves with every slice the decoder starts.
    struct ReferenceEntry {
        H264RefPicture planes;
        uint8_t state = 0; // 0 not looked up yet, 1 planes, 2 none
        bool fallback = false;
    };
    uint32_t sliceRun_ = 0;
    alignas(64) uint32_t referencesRun_ = ~0u;
    const H264SliceRecord* referencesSlice_ = nullptr;
    std::array<ReferenceEntry, 33> references_{};
    alignas(64) uint32_t nextDeblockRow_ = 0;
    uint32_t extendedBands_ = 0; // rows whose margins the deblocking worker filled
};

} // namespace vq
