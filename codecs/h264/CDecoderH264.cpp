/*
 * Turns one NAL unit at a time into at most one output picture. decodeNalUnit passes the packet
 * through the payload object into the bit reader, dispatches on the NAL type, and hands out
 * currentPicture once decodedMbCount reaches picSizeInMbs. A slice goes through header, reference
 * list and macroblock data, and the slice that fills the picture also triggers marking, picture
 * order count and border extension. InitNewSequence must have sized the tables and the image pool
 * before a picture can complete. The output planes point straight into the pool picture's samples,
 * so nothing is copied on delivery.
 */
#include "codecs/h264/CDecoderH264.h"
#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264InterPrediction.h"

#include "codecs/h264/H264MacroblockDecoder.h"
#include "codecs/h264/H264Transform.h"
#include "codecs/h264/h264DecTrace.h"

#include <algorithm>
#include <limits>
#include <new>

namespace vq {

namespace {

constexpr const char* kSource = "ved264dec";
constexpr uint32_t kReaderSize = 262144;
// Meets the precondition of BitReader::loadNalPayload, which wants length + 12 bytes to fit the
// capacity.
constexpr uint32_t kReaderSpare = 12;

// Keeps the low 32 bits of the pointer so that it matches the %X of the trace texts. On a 64-bit
// platform two objects can print the same value, so use it for logging only.
uint32_t addressWord(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

CDecoderH264::CDecoderH264(const ProcessorInfo* processor, const ThreadServices* threads)
    : spsTable(32), ppsTable(256) {
    imageInfo.SetSize(0, 0);
    output.fourcc = 0;
    output.planeCount = 3;
    output.planes = outputPlanes.data();
    bits.alloc(kReaderSize);
    macroblocks = std::make_unique<H264MacroblockDecoder>(*this);
    awaitingIntra = 1;
    h264DecTrace(kSource, __LINE__, 0, "Set NoDisplay before init %d (  < %d images ) [addr= 0x%X]", 0, -1,
                 addressWord(this));
    noDisplay = 0;
    noDisplayCount = -1;
    // No image pool exists yet, so this call clears just the marking state, the picture order
    // state and the lower parameter set ids. The loops below cover the full tables of 32 and 256
    // entries.
    resetDecoding();
    payload = std::make_unique<CPayloadH264>(CPayloadH264::kRfc3984);
    for (auto& s : spsTable) s = H264SeqParameterSet{};
    for (auto& p : ppsTable) p = H264PicParameterSet{};
    numRefIdxActiveMinus1 = -1;
    currentFrameNum = -1;
    longTermCount = 0;
    // A null processor falls back to a default ProcessorInfo, so the kernel selection below needs
    // no null checks.
    ProcessorInfo none;
    const ProcessorInfo& cpu = processor ? *processor : none;
    h264DecTrace(kSource, __LINE__, 0, "Detected processor : (family %d, model %d, stepping %d, type %d) 0x%X",
                 cpu.family, cpu.model, cpu.stepping, cpu.type, addressWord(this));
    selectTransformKernels(cpu.features);
    selectInterKernels(cpu.features);
    selectDeblockKernel(cpu.features);
    // With thread services and several processors, slices run through the worker pipeline.
    threadServices = threads;
    threaded = 0;
    batchCapacity = 128;
    // The order of the tests matters: workers are started only when services are given and there
    // is more than one processor. If starting them fails, threaded stays 0 and setBatchCapacity
    // has no effect.
    if (threads && cpu.processorCount > 1 && macroblocks->startWorkers(threads)) threaded = 1;
}

// Defined where H264MacroblockDecoder is a complete type, which the deleter of its unique_ptr
// needs.
CDecoderH264::~CDecoderH264() = default;

// Any mode other than 1 counts as 0, so mode 2 selects the variant without payload format. A real
// change builds a new payload object and drops the packet state of the old one; asking for the
// current mode leaves it untouched.
void CDecoderH264::setPayloadMode(int32_t mode) {
    uint32_t wanted = mode == 1 ? 1 : 0;
    if (payload && payload->rfc3984 == wanted) return;
    if (wanted) {
        h264DecTrace(kSource, __LINE__, 0, "Set H.264 Decoder Payload to RFC 3984");
        payload = std::make_unique<CPayloadH264>(CPayloadH264::kRfc3984);
    } else {
        h264DecTrace(kSource, __LINE__, 0, "Set H.264 Decoder Payload to no payload");
        payload = std::make_unique<CPayloadH264>(CPayloadH264::kNoPayload);
    }
}

void CDecoderH264::setNoDisplay(uint8_t flag, int32_t count) {
    h264DecTrace(kSource, __LINE__, 0, "Set NoDisplay before init %d (  < %d images ) [addr= 0x%X]", flag, count,
                 addressWord(this));
    noDisplay = flag;
    noDisplayCount = count;
}

void CDecoderH264::setBatchCapacity(int32_t n) {
    // Only between pictures of a threaded decoder; the capacity never shrinks.
    if (!threaded || decodedMbCount > 0) return;
    uint32_t wanted = static_cast<uint32_t>(std::max(n, 0));
    // Zero or a negative n asks for three macroblock rows, which needs the width of an active
    // sequence. A width of 80 macroblocks gives 240, while 40 gives 120 and leaves the initial 128
    // in place.
    if (wanted == 0) {
        if (picWidthInMbs == 0) return;
        wanted = 3 * picWidthInMbs;
    }
    batchCapacity = std::max(batchCapacity, wanted);
}

void CDecoderH264::startIntraRefresh(uint32_t frames) {
    h264DecTrace(kSource, __LINE__, 0, "[H264 Decoder] : Starting gradual Intra Refresh over %d images", frames);
    awaitingIntra = 0;
}

// Runs from the constructor and on NAL types 10 and 11. The active sequence copy and the
// macroblock counters are left as they are.
void CDecoderH264::resetDecoding() {
    markingExecuted = 0;
    markingCount = 0;
    currentFrameNum = -1;
    markingList.fill(H264MarkingEntry{});
    if (imagePool) imagePool->ResetAll();
    imageInfo.pocState = CPocState{};
    // The lower ids are cleared; a stream sends its sets again after an end of sequence.
    for (size_t i = 0; i < 16 && i < spsTable.size(); ++i) spsTable[i] = H264SeqParameterSet{};
    for (size_t i = 0; i < 64 && i < ppsTable.size(); ++i) ppsTable[i] = H264PicParameterSet{};
}

int32_t CDecoderH264::loadPacket(const uint8_t* data, int32_t length, uint32_t timestamp) {
    payload->SetPacket(data, length, timestamp);
    const uint8_t* bytes = nullptr;
    int32_t n = 0;
    payload->GetPayload(&bytes, &n);
    // A negative length becomes a huge unsigned value here and ends in the kTooLarge return below.
    const uint32_t size = static_cast<uint32_t>(n);
    // The subtraction cannot wrap, because each alloc in this class asks for at least kReaderSpare
    // bytes.
    if (size > bits.capacity() - kReaderSpare) {
        h264DecTrace(kSource, __LINE__, 1, "On recoit un paquet trop grand. On realloue la mémoire %d->%d",
                     bits.capacity(), n);
        if (size > 65535) {
            h264DecTrace(kSource, __LINE__, 2, "taille max atteinte 65535 octets pour le demultiplexeur");
            return h264code::kTooLarge;
        }
        bits.free();
        bits.alloc(size + kReaderSpare);
    }
    bits.loadNalPayload(bytes, size);
    packetTimestamp = timestamp;
    // Without RFC 3984 the caller's timestamp is ignored and one is derived from the frame number
    // in 90 kHz units. The division truncates to whole milliseconds first: frame 1 gives 1001 / 30
    // = 33, then 33 * 90 = 2970, which decodeSlice turns back into 33 ms.
    if (!payload->rfc3984) {
        packetTimestamp = 0;
        if (currentPicture && currentPicture->frameNum >= 0)
            packetTimestamp = static_cast<uint32_t>(currentPicture->frameNum) * 1001 / 30 * 90;
    }
    return h264code::kOk;
}

// Returns kOk with *out set when a picture is ready, and kNoPicture when the unit was consumed
// without finishing one. *out points to the member output, which the next delivered picture
// overwrites, so the caller must use it before then.
int32_t CDecoderH264::decodeNalUnit(const uint8_t* data, int32_t length, uint32_t timestamp,
                                    H264OutputPicture** out) {
    *out = nullptr;
    if (!data || length <= 0) return h264code::kNoData;
    // The header byte must be inside the packet: byte 0, or byte 4 behind the start code.
    if (length < payload->headerOffset() + 1) return h264code::kNoData;
    // Clears the error flag of the previous unit and leaves no unread data, should loadPacket
    // return early.
    bits.reset(0);
    int32_t code = loadPacket(data, length, timestamp);
    if (code) return code;
    nalType_ = payload->GetNalType();
    isReferenceNal_ = payload->IsReferenceNal();

    switch (nalType_) {
    case 1: case 2: case 3: case 4: case 5: code = decodeSlice(); break;
    case 6: code = decodeSei(); break;
    case 7: code = decodeSeqParameterSet(); break;
    case 8: code = decodePicParameterSet(); break;
    case 9: bits.readBits(3); break; // primary_pic_type
    case 10: case 11: resetDecoding(); break;
    case 12: return h264code::kFiller;
    default: h264DecTrace(kSource, __LINE__, 2, "unknown packet, The NALUheader is incorrect !\n"); break;
    }
    // The first failure wins: an oversized Exp-Golomb code is reported as kBadCode and the stop
    // bit is then not looked at.
    if (!code && bits.error()) code = h264code::kBadCode;
    if (!code) {
        // Each parser has to leave the reader exactly on the stop bit. Reads past the data give
        // zero, so a parser that ran over the end also lands in kNoStopBit. The result of
        // skipToByte is dropped, so nonzero alignment bits are tolerated.
        if (bits.readBit() == 0) code = h264code::kNoStopBit;
        else bits.skipToByte();
    }

    // The test for picSizeInMbs > 0 keeps 0 >= 0 from counting as a finished picture and protects
    // the division below.
    const bool complete = imagePool && currentPicture && picSizeInMbs > 0 && decodedMbCount >= picSizeInMbs;
    if (!complete) {
        if (pendingConcealed) {
            VED264DEC_CImage* concealed = pendingConcealed;
            // Handed out once: later NAL units of the same picture do not repeat it.
            pendingConcealed = nullptr;
            // A concealed picture takes precedence over the code of the current unit: the caller
            // gets kOk and the picture.
            fillOutput(concealed);
            if (output.planes[0].pixels) {
                *out = &output;
                return h264code::kOk;
            }
        }
        return code ? code : h264code::kNoPicture;
    }

    // The damage is the picture's own before it is handed out; the slot's earlier use is gone.
    const int32_t interShare = 100 - static_cast<int32_t>(std::min(intraMbCount, picSizeInMbs) * 100 / picSizeInMbs);
    // Inter macroblocks take over damage from the previous picture in proportion to their share.
    // With 300 of 400 macroblocks intra the share is 25, so a previous damage of 40 passes on 10;
    // the picture's own damage stays if it is larger. The min above keeps the share from going
    // negative.
    const int32_t inherited = previousPicture ? interShare * previousPicture->damage / 100 : 0;
    currentPicture->damage = std::max(currentPicture->damage, inherited);
    fillOutput(currentPicture);
    if (output.planes[0].pixels) *out = &output;
    decodedMbCount = 0;
    intraMbCount = 0;
    sliceCount = 0;
    // Must come before takeFreshPicture, which replaces currentPicture.
    previousPicture = currentPicture;
    takeFreshPicture();
    // On an error the picture is withheld, but the decoder has already moved on to the next one.
    if (code) *out = nullptr;
    return code;
}

// Gives each picture its own range of slice numbers, so stamps left in mbRecords by earlier
// pictures cannot match and need no clearing. With 396 macroblocks the step is 397: a base of 0
// covers 0 to 395, and the next base is 397.
void CDecoderH264::resetSliceNumbers() {
    // Slice indices stay below picSizeInMbs (the slice table's size).
    const int32_t step = static_cast<int32_t>(picSizeInMbs) + 1;
    // Leaves room for the new base and a whole further step, so base plus slice index cannot
    // overflow.
    if (sliceBase <= std::numeric_limits<int32_t>::max() - 2 * step) {
        sliceBase += step;
        return;
    }
    // Near the limit the stamps are really cleared. The value -1 lies below every range that
    // starts at 0 or higher.
    for (auto& r : mbRecords) r.sliceStamp = -1;
    sliceBase = 0;
}

void CDecoderH264::takeFreshPicture() {
    VED264DEC_CImage* p = imagePool ? imagePool->Advance() : nullptr;
    // reclaimedLongTerm is read after Advance, and the count drops with the long-term picture
    // whose slot was taken. The test for > 0 keeps it from going negative.
    if (imagePool && imagePool->reclaimedLongTerm && longTermCount > 0) --longTermCount;
    currentPicture = p;
    if (p) {
        // The pool survives a change to a smaller size, so a slot may still carry the format of an
        // earlier sequence.
        applySequenceFormat(p);
        p->reference = 1;
        p->damage = 0;
    }
    decodedMbCount = 0;
    intraMbCount = 0;
    resetSliceNumbers();
}

// The size is in whole macroblocks and no cropping is applied here: 68 macroblock rows give 1088
// lines, even if the stream means 1080.
void CDecoderH264::applySequenceFormat(VED264DEC_CImage* p) const {
    p->format.SetFormat(makeFourcc('S', 'G', 'V', '2'), 12, 1, 0);
    p->format.SetSize(static_cast<int32_t>(picWidthInMbs * 16), static_cast<int32_t>(frameHeightInMbs * 16));
}

int32_t CDecoderH264::decodeSlice() {
    int32_t sliceType = 0;
    bool skip = false;
    const uint32_t sliceIndex = sliceCount;
    int32_t code = decodeSliceHeader(sliceIndex, &sliceType, &skip);
    if (code) return code;
    if (skip) {
        // Moves to the stop bit, which decodeNalUnit reads next. A skipped slice does not raise
        // sliceCount.
        bits.seekToTrailingBits();
        return h264code::kOk;
    }
    if (currentPicture) currentPicture->format.timestampMs = packetTimestamp / 90;
    buildRefList(currentFrameNum, sliceIndex);
    code = decodeSliceData(sliceIndex, sliceType);
    ++sliceCount;
    if (sliceCount > picSizeInMbs) code = h264code::kTooManySlices;
    // Runs in the same call that decoded the last macroblock, before decodeNalUnit hands the
    // picture out. Later pictures may predict from beyond the picture edges, so the borders must
    // be filled by then, either by the macroblock decoder or here.
    if (currentPicture && decodedMbCount >= picSizeInMbs) {
        executeMarking();
        updatePoc();
        if (!macroblocks->bordersExtended()) extendBorders(currentPicture);
    }
    return code;
}

int32_t CDecoderH264::InitNewSequence(int32_t spsId) {
    if (spsId == activeSpsId && !sequenceRestart) return h264code::kOk;
    activeSpsId = spsId;
    if (spsId < 0 || spsId >= static_cast<int32_t>(spsTable.size()) || !spsTable[spsId].valid) {
        h264DecTrace(kSource, __LINE__, 2, "InitNewSequence : Invalid SequenceParameterSet ID %d", spsId);
        decodedMbCount = 0;
        sequenceRestart = 0;
        return h264code::kOk;
    }
    // Works on a copy, because resetDecoding clears table entries while activeSps may still be in
    // use.
    activeSpsCopy_ = spsTable[spsId];
    activeSps = &activeSpsCopy_;
    const H264SeqParameterSet& sps = activeSpsCopy_;
    const uint32_t w = static_cast<uint32_t>(sps.pic_width_in_mbs_minus1) + 1;
    const uint32_t h = static_cast<uint32_t>(sps.pic_height_in_map_units_minus1) + 1;
    // Allocated sizes only grow, each dimension by itself. After 640x480, a 320x240 sequence
    // reuses the pool, while 480x640 raises the allocation to 640x640.
    const bool grow = allocatedWidth < 16 * w || allocatedHeight < 16 * h;
    picWidthInMbs = w;
    frameHeightInMbs = h;
    if (grow) {
        h264DecTrace(kSource, __LINE__, 1, "dynamic memory reallocation");
        allocatedWidth = std::max(allocatedWidth, 16 * w);
        allocatedHeight = std::max(allocatedHeight, 16 * h);
    }
    h264DecTrace(kSource, __LINE__, 0, "Initializing new sequence %d", spsId);
    h264DecTrace(kSource, __LINE__, 0, "\t-> Format : %d * %d", 16 * w, 16 * h);
    h264DecTrace(kSource, __LINE__, 0, "\t-> Profile, Level : %d, %d", sps.profile_idc, sps.level_idc);
    h264DecTrace(kSource, __LINE__, 0, "\t-> Reference Frames Count : %d", sps.num_ref_frames);
    h264DecTrace(kSource, __LINE__, 0, "\t-> Poc Type : %d", sps.pic_order_cnt_type);
    h264DecTrace(kSource, __LINE__, 0, "\t-> DPB Size : %d", sps.dpbFrames);
    const bool newMap = grow || sliceGroupMap.empty();
    // The test of imagePool also covers a retry after a failed allocation, when the allocated
    // sizes have already been raised and grow is false. The picture pointers refer into the old
    // pool, so they are cleared before it is destroyed.
    if (grow || !imagePool) {
        previousPicture = nullptr;
        currentPicture = nullptr;
        pendingConcealed = nullptr;
        // Frees the old pool first, so that both never occupy memory together.
        imagePool.reset();
        auto pool = std::unique_ptr<VED264DEC_CImagePoolH264>(
            new (std::nothrow) VED264DEC_CImagePoolH264(5, allocatedWidth + 64, allocatedHeight + 64));
        if (!pool || pool->count == 0 || !pool->Get(0)) {
            sequenceRestart = 1; // the next slice tries again
            return h264code::kTooLarge;
        }
        imagePool = std::move(pool);
        longTermCount = 0;
    }
    picSizeInMbs = w * h;
    intraMbCount = 0;
    H264MbRecord blank;
    blank.kind = kMbKindInter16x16;
    blank.sliceStamp = -1;
    blank.refIdx.fill(-1);
    // The two extra columns and rows leave room for a ring of records around the picture: 40 by 30
    // macroblocks need 42 * 32 = 1344 records.
    mbRecords.assign(size_t(w + 2) * (h + 2), blank);
    imageInfo.SetSize(w, h);
    sliceTable.assign(picSizeInMbs, H264SliceRecord{});
    if (newMap) sliceGroupMap.assign(size_t(allocatedWidth) * allocatedHeight / 256, 0);
    std::fill(sliceGroupMap.begin(), sliceGroupMap.begin() + picSizeInMbs, 0);

    pendingConcealed = nullptr;
    // A restart between pictures keeps the fresh picture already taken, so distance 1 of the ring
    // stays the picture decoded last (a re-sent SPS in the middle of a stream keeps its references).
    if (currentPicture && decodedMbCount == 0)
        applySequenceFormat(currentPicture);
    else
        takeFreshPicture();
    // Read after the ring may have advanced, since the distance counts from the current slot.
    previousPicture = imagePool->Get(-1);
    if (currentPicture) {
        // Taken after applySequenceFormat has set the picture's size. The block offsets below are
        // built from lumaStride, so this has to come first.
        lumaStride = currentPicture->format.stride;
        lumaOffset = currentPicture->format.lumaOffset;
        chromaUOffset = currentPicture->format.uOffset;
        chromaVOffset = currentPicture->format.vOffset;
    }
    // Blocks are numbered in 8x8 quarters, then 4x4 within each: bits 0 and 2 of k give x, bits 1
    // and 3 give y. Block 6 lies at x = 8, y = 4; with a stride of 704 its luma offset is 4 * 704
    // + 8 = 2824, its half-stride offset 1416 and its coefficient offset 40.
    for (int k = 0; k < 16; ++k) {
        const int32_t x = 8 * ((k >> 2) & 1) + 4 * (k & 1);
        const int32_t y = 8 * ((k >> 3) & 1) + 4 * ((k >> 1) & 1);
        blockOffsetLuma[k] = y * lumaStride + x;
        blockOffsetHalf[k] = y * (lumaStride / 2) + x;
        blockOffsetCoef[k] = x + 8 * y;
    }
    quadOffsets = {0, 2, 16, 18};
    decodedMbCount = 0;
    sequenceRestart = 0;
    return h264code::kOk;
}

// Divides the level's buffer size, in units of 1024 bytes, by the bytes of a frame; a 4:2:0
// macroblock takes 256 + 2 * 64 = 384. Level 31 at 80 by 45 macroblocks gives 6750 * 1024 / (3600
// * 384) = 5 frames. Small pictures are capped at 16, and a level not listed gives 0.
int32_t CDecoderH264::computeDpbFrames() const {
    if (!activeSps) return 0;
    double maxDpb = 0;
    switch (activeSps->level_idc) {
    case 10: maxDpb = 148.5; break;
    case 11: maxDpb = 337.5; break;
    case 12: case 13: case 20: maxDpb = 891; break;
    case 21: maxDpb = 1782; break;
    case 22: case 30: maxDpb = 3037.5; break;
    case 31: maxDpb = 6750; break;
    case 32: maxDpb = 7680; break;
    case 40: case 41: case 42: maxDpb = 12288; break;
    case 50: maxDpb = 41310; break;
    case 51: maxDpb = 69120; break;
    default: maxDpb = 0; break;
    }
    const double mbs = double(activeSps->pic_width_in_mbs_minus1 + 1) * (activeSps->pic_height_in_map_units_minus1 + 1);
    const int32_t frames = static_cast<int32_t>(maxDpb * 1024 / (mbs * 384));
    return std::min(frames, 16);
}

// Describes the picture's planes without copying samples, so the pixels last only until the pool
// reuses the slot. A null picture or one without samples leaves the cleared plane descriptions,
// which decodeNalUnit detects by the null pixels of plane 0.
void CDecoderH264::fillOutput(VED264DEC_CImage* picture) {
    output.fourcc = kFourccI420;
    output.planeCount = 3;
    output.planes = outputPlanes.data();
    output.reserved = 0;
    output.flag = 0;
    outputPlanes.fill(H264PlaneDesc{});
    if (!picture) return;
    output.timestampMs = picture->format.timestampMs;
    output.damage = picture->damage;
    const CVideoImageFormatH264& f = picture->format;
    if (picture->samples) {
        outputPlanes[0] = {picture->samples + f.lumaOffset, 0, f.width, f.height, f.stride};
        // Chroma is halved in both directions and in stride: 640x480 with a stride of 704 gives
        // 320x240 with 352.
        outputPlanes[1] = {picture->samples + f.uOffset, 0, f.width >> 1, f.height >> 1, f.stride >> 1};
        outputPlanes[2] = {picture->samples + f.vOffset, 0, f.width >> 1, f.height >> 1, f.stride >> 1};
    }
    picture->delivered = 1;
}

} // namespace vq
