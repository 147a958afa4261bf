// Frame encoding control: IDR or P, parameter sets, the row bands of the coders, the row loops
// that decide and code every macroblock, size-bounded slices and the in-loop deblocking pass.
#include "codecs/h264/H264Deblocking.h"
#include "codecs/h264/H264EncBitWriter.h"
#include "codecs/h264/H264EncInter.h"
#include "codecs/h264/H264EncMacroblock.h"
#include "codecs/h264/H264EncoderState.h"
#include "codecs/h264/VED264DEC_CImage.h"

#include <cstring>

namespace vq {

int32_t h264ChromaQp(int32_t qp) {
    static constexpr uint8_t kHigh[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                          36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    const int32_t i = qp < 0 ? 0 : qp > 51 ? 51 : qp;
    return i < 30 ? i : kHigh[i - 30];
}

namespace {

// The QP of the coder's current row: from its rate control, or the fixed QP; at least 7 and at
// most 51.
int32_t rowQpOf(const H264EncoderState& e, int32_t coder) {
    const uint32_t qp = uint32_t(e.rateControlEnabled ? rcCurrentQp(e.coders[coder].rate) : e.fixedQp);
    return qp < 7 ? 7 : qp > 51 ? 51 : int32_t(qp);
}

// Neighbours above the coder's band belong to another slice; they are not even read, since
// another coder may be writing them.
void availabilityOf(H264EncoderState& e, EncoderMacroblock& m, int32_t x, int32_t y, int32_t bandFirst) {
    auto usable = [&](int32_t nx, int32_t ny) {
        if (ny < bandFirst) return false;
        const EncoderMacroblock& n = e.mbAt(nx, ny);
        return n.sliceId == m.sliceId && (e.constrainedIntraOfPicture == 0 || isIntraKind(n.kind));
    };
    m.available = uint8_t((usable(x - 1, y) ? kAvailLeft : 0) | (usable(x, y - 1) ? kAvailTop : 0) |
                          (usable(x + 1, y - 1) ? kAvailTopRight : 0) | (usable(x - 1, y - 1) ? kAvailTopLeft : 0));
}

// Cuts the open slice once it holds more than 7/8 of the maximum NAL unit size; a slice keeps at
// least one macroblock, whatever the size.
void cutSliceWhenFull(H264EncoderState& e, int32_t coder, int32_t x, int32_t y) {
    EncoderCoder& c = e.coders[coder];
    if (c.writer.bitsWritten() <= 7u * uint32_t(e.maxNalSize) || c.sliceStart == y * e.mbColumns + x) return;
    closeSlice(e, coder);
    openSlice(e, y, x, c.prevQp, coder);
    c.sliceStart = y * e.mbColumns + x;
}

void intraRow(H264EncoderState& e, int32_t y, int32_t bandFirst, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    const int32_t qp = rowQpOf(e, coder), chromaQp = h264ChromaQp(qp);
    const uint32_t textureStart = c.textureBits, headerStart = c.headerBits;
    for (int32_t x = 0; x < e.mbColumns; ++x) {
        EncoderMacroblock& m = e.mbAt(x, y);
        m = EncoderMacroblock{};
        m.kind = 0;
        for (auto& p : m.partitions) p.refIdx = 0;
        m.cost = 0;
        std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
        cutSliceWhenFull(e, coder, x, y);
        m.qp = uint8_t(qp);
        m.chromaQp = uint8_t(chromaQp);
        m.sliceId = c.sliceStart;
        m.chromaMode = 0;
        availabilityOf(e, m, x, y, bandFirst);
        MacroblockCodingRecord& coding = c.coding;
        coding = MacroblockCodingRecord{};
        coding.interCost = kH264EncNoCost;
        const uint32_t c16 = e.intra16x16Enabled ? intra16x16Cost(e, x, y, m, coding) : kH264EncNoCost;
        const uint32_t c4 = intra4x4Cost(e, x, y, c16, m, coding, coder);
        m.kind = c16 < (e.intra4x4Enabled ? c4 : kH264EncNoCost) ? kMbIntra16x16 : kMbIntra4x4;
        m.partitions[0].refIdx = -1;
        c.currentQp = uint32_t(qp);
        const int32_t noDelta = codeIntraMacroblock(e, m, coding, x, y, qp, chromaQp, qp - c.prevQp, coder);
        if (noDelta) {
            m.qp = uint8_t(c.prevQp);
            m.chromaQp = uint8_t(h264ChromaQp(c.prevQp));
        } else {
            c.prevQp = qp;
        }
    }
    if (e.rateControlEnabled) rcRowDone(c.rate, c.textureBits - textureStart, c.headerBits - headerStart, qp);
}

void pRow(H264EncoderState& e, int32_t y, int32_t bandFirst, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    const int32_t qp = rowQpOf(e, coder), chromaQp = h264ChromaQp(qp);
    const uint32_t textureStart = c.textureBits, headerStart = c.headerBits;
    c.qpSum = 0;
    for (int32_t x = 0; x < e.mbColumns; ++x) {
        EncoderMacroblock& m = e.mbAt(x, y);
        std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
        std::memset(m.lumaCounts, 0, sizeof m.lumaCounts);
        std::memset(m.chromaCounts, 0, sizeof m.chromaCounts);
        cutSliceWhenFull(e, coder, x, y);
        m.qp = uint8_t(qp);
        m.chromaQp = uint8_t(chromaQp);
        m.sliceId = c.sliceStart;
        m.chromaMode = 0;
        availabilityOf(e, m, x, y, bandFirst);
        MacroblockCodingRecord& coding = c.coding;
        coding = MacroblockCodingRecord{};
        m.kind = pMacroblockDecision(e, x, y, bandFirst, m, coding, qp, coder);
        c.currentQp = m.kind == kMbPSkip && (x | y) != 0 ? uint32_t(c.prevQp) : uint32_t(qp);
        c.qpSum += c.currentQp;
        const int32_t noDelta = isIntraKind(m.kind)
                                    ? codeIntraMacroblock(e, m, coding, x, y, qp, chromaQp, qp - c.prevQp, coder)
                                    : codeInterMacroblock(e, m, x, y, qp, chromaQp, qp - c.prevQp, coder);
        if (noDelta) {
            m.qp = uint8_t(c.prevQp);
            m.chromaQp = uint8_t(h264ChromaQp(c.prevQp));
        } else {
            c.prevQp = qp;
        }
    }
    if (e.rateControlEnabled)
        rcRowDone(c.rate, c.textureBits - textureStart, c.headerBits - headerStart,
                  double(c.qpSum) / double(e.mbColumns));
}

void deblockRow(H264EncoderState& e, int32_t y) {
    const int32_t s = e.lumaStride, cs = s / 2;
    for (int32_t x = 0; x < e.mbColumns; ++x) {
        uint8_t bsV[16], bsH[16];
        H264DeblockQp qp;
        boundaryStrengths(e, x, y, e.disableDeblockingIdc == 2, bsV, bsH, qp);
        const size_t luma = 16 * (size_t(y) * size_t(s) + size_t(x));
        const size_t chroma = 8 * (size_t(y) * size_t(cs) + size_t(x));
        filterMacroblockEdges(bsV, bsH, e.lumaOf(e.currentPicture) + luma, e.cbOf(e.currentPicture) + chroma,
                              e.crOf(e.currentPicture) + chroma, s, e.sliceAlphaOffset, e.sliceBetaOffset, qp);
    }
}

void codeRows(H264EncoderState& e) {
    e.constrainedIntraOfPicture = 0;
    if (e.rateControlEnabled)
        for (int32_t c = 0; c < e.coderCount; ++c) rcRowQp(e.coders[c].rate, 0);
    const int32_t n = e.coderCount;
    const int32_t rowsPerCoder = e.mbRows / n;
    if (n >= 2 && e.workers) {
        for (int32_t c = 0; c < n; ++c) {
            EncoderWorker& w = e.workers[c];
            w.jobRecord = EncoderRowJob{&e, c, c * rowsPerCoder, c == n - 1 ? e.mbRows : (c + 1) * rowsPerCoder};
            w.job = &w.jobRecord;
            w.services->signal(w.goEvent);
        }
        for (int32_t c = 0; c < n; ++c) e.workers[c].services->wait(e.workers[c].doneEvent);
    } else {
        codeBand(e, 0, 0, e.mbRows);
    }
    if (e.deblockingEnabled)
        for (int32_t y = 0; y < e.mbRows; ++y) deblockRow(e, y);
}

// Codes the current picture; false when a buffer the picture needs could not be had.
bool encodePicture(H264EncoderState& e, uint32_t timestampMs, bool& skipped) {
    e.constrainedIntraOfPicture = e.constrainedIntra;
    if (e.pendingIdr > 0) {
        ++e.idrCounter;
        e.frameCounter = 0;
        e.sliceType = 2;
        --e.pendingIdr;
    } else {
        e.sliceType = 0;
    }
    e.disableDeblockingIdc = e.deblockingEnabled ? 0 : 1;
    if (e.sliceType == 2) e.spsState = e.ppsState = 0;
    if (e.rateControlEnabled)
        for (int32_t c = 0; c < e.coderCount; ++c) rcStartPicture(e.coders[c].rate, e.sliceType == 2, timestampMs);
    for (auto& c : e.coders) c.textureBits = c.headerBits = 0;
    bool ok = true;
    if (e.spsState == 0) ok = writeSps(e, findOrAddSps(e)) && ok;
    else if (e.spsState == 1)
        for (int32_t i = 0; i < 32; ++i) ok = writeSps(e, i) && ok;
    e.spsState = 2;
    if (e.ppsState == 0) ok = writePps(e, findOrAddPps(e)) && ok;
    else if (e.ppsState == 1)
        for (int32_t i = 0; i < 32; ++i) ok = writePps(e, i) && ok;
    e.ppsState = 2;
    codeRows(e);
    for (int32_t c = 0; c < e.coderCount; ++c)
        ok = ok && !e.coders[c].writer.failed && !e.coders[c].nalFailed && e.coders[c].nalCurrent;
    if (!ok) return false;
    if (e.rateControlEnabled) {
        for (int32_t c = 0; c < e.coderCount; ++c) {
            EncoderCoder& coder = e.coders[c];
            const uint32_t other = coder.writer.totalBits - coder.textureBits;
            if (!rcEndPicture(coder.rate, coder.textureBits, other)) skipped = true;
        }
        if (skipped) return false;
    }
    ++e.frameCounter;
    return true;
}

} // namespace

void padReference(uint8_t* pixels, size_t lumaOrigin, size_t cbOrigin, size_t crOrigin, int32_t stride,
                  int32_t height) {
    const int32_t width = stride - 32;
    extendPlane(pixels + lumaOrigin, stride, width, height, 16);
    extendPlane(pixels + cbOrigin, stride / 2, width / 2, height / 2, 8);
    extendPlane(pixels + crOrigin, stride / 2, width / 2, height / 2, 8);
}

void codeBand(H264EncoderState& e, int32_t coder, int32_t firstRow, int32_t endRow) {
    EncoderCoder& c = e.coders[coder];
    const int32_t qp = rowQpOf(e, coder);
    c.prevQp = qp;
    c.pendingSkipRun = 0;
    openSlice(e, firstRow, 0, qp, coder);
    c.sliceStart = firstRow * e.mbColumns;
    // Without any partition search P pictures are coded with intra macroblocks.
    const bool inter = e.sliceType == 0 && e.referencePicture &&
                       (e.search16x16 || e.search16x8 || e.search8x16 || e.search8x8);
    for (int32_t y = firstRow; y < endRow; ++y) {
        if (y != 0 && e.rateControlEnabled) rcRowQp(c.rate, y - firstRow);
        if (inter) pRow(e, y, firstRow, coder);
        else intraRow(e, y, firstRow, coder);
    }
    closeSlice(e, coder);
}

void unchainNalLists(H264EncoderState& e) {
    for (int32_t i = 0; i < kH264EncMaxCoders; ++i) {
        EncoderCoder& c = e.coders[i];
        if (c.nalCurrent) {
            if (c.nalContinuation) c.nalCurrent->next = c.nalContinuation;
            if (i + 1 < kH264EncMaxCoders && c.nalCurrent->next == e.coders[i + 1].nalHead)
                c.nalCurrent->next = nullptr;
        }
        c.nalCurrent = nullptr;
        c.nalContinuation = nullptr;
    }
}

int32_t encoderEncodeFrame(H264EncoderState& e, int32_t width, int32_t height, uint32_t timestampMs,
                           const uint8_t* sourceLuma, uint8_t** pictureOut, H264NalUnitNode** nalListOut) {
    unchainNalLists(e);
    for (auto& c : e.coders) {
        writerReset(c.writer);
        c.writer.totalBits = 0;
        c.nalFailed = false;
    }
    *pictureOut = nullptr;
    e.referencePicture = nullptr;
    if (width != e.incomingWidth || height != e.incomingHeight || !e.setUpComplete)
        if (!encoderSetUp(e, width, height)) return 0;
    // Only a clock that goes back starts the rate control again, not one that wraps.
    if (int32_t(timestampMs * 90u - e.lastTimestamp90k) < 0) rcInitAll(e);
    e.referencePicture = pictureAt(e.referencePictures, 0);
    e.currentPicture = takeFreePicture(e.freePictures);
    if (!e.currentPicture) return 0;
    e.lastTimestamp90k = timestampMs * 90u;
    e.sourceLuma = sourceLuma;
    bool skipped = false;
    if (!encodePicture(e, timestampMs, skipped)) {
        if (e.sliceType == 2 && !skipped) ++e.pendingIdr; // the IDR picture is still owed
        pushPicture(e.freePictures, e.currentPicture);
        e.currentPicture = nullptr;
        return 0;
    }
    padReference(e.currentPicture->pixels, e.lumaOrigin, e.cbOrigin, e.crOrigin, e.lumaStride, e.encodedHeight);
    if (EncoderPictureBuffer* evicted = pushPicture(e.referencePictures, e.currentPicture))
        pushPicture(e.freePictures, evicted);
    for (int32_t c = 0; c < e.coderCount; ++c) {
        EncoderCoder& coder = e.coders[c];
        coder.nalContinuation = coder.nalCurrent->next;
        coder.nalCurrent->next = c + 1 < e.coderCount ? e.coders[c + 1].nalHead : nullptr;
    }
    *nalListOut = e.coders[0].nalHead;
    *pictureOut = e.currentPicture->pixels;
    return 1;
}

} // namespace vq
