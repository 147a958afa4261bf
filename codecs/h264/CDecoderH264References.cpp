// Reference lists, reference marking and picture order count of the decoder object. Reference
// pictures are named by their distance in the pool's ring: 1 is the picture decoded just before
// the current one.
#include "codecs/h264/CDecoderH264.h"

#include <algorithm>

namespace vq {

namespace {

// The list a slice uses while no marking has run and it reorders nothing.
constexpr std::array<int32_t, kRefListSize> kDefaultList = [] {
    std::array<int32_t, kRefListSize> list{};
    for (int32_t i = 0; i < kRefListSize; ++i) list[i] = i + 1;
    return list;
}();

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

} // namespace

void CDecoderH264::computePicNums() {
    if (!imagePool || !activeSps) return;
    for (int32_t d = 0; d < imagePool->count; ++d) {
        VED264DEC_CImage* p = imagePool->Get(-d);
        if (!p || !p->reference || p->longTerm) continue;
        p->picNum = static_cast<uint32_t>(p->frameNum) > static_cast<uint32_t>(currentFrameNum)
                        ? wrap32(int64_t(p->frameNum) - activeSps->MaxFrameNum)
                        : p->frameNum;
    }
}

bool CDecoderH264::isLongTermDistance(int32_t d) const {
    if (d <= 0 || !imagePool) return false;
    const VED264DEC_CImage* p = imagePool->Get(-d);
    return p && p->reference && p->longTerm;
}

void CDecoderH264::initRefList(uint32_t sliceIndex) {
    H264SliceRecord& slice = sliceTable[sliceIndex];
    std::array<int32_t, kRefListSize>& list = slice.builtList;
    list.fill(-1);
    slice.refList = list.data();
    const int32_t active = numRefIdxActiveMinus1 + 1;
    const int32_t longCount = std::clamp(longTermCount, 0, active);
    int32_t shortPos = 0;
    int32_t longPos = active - longCount;
    // Only the most recent pictures of the ring, and never the current one again.
    const int32_t reach = std::min(active, imagePool->count - 1);
    for (int32_t d = 1; d <= reach; ++d) {
        const VED264DEC_CImage* p = imagePool->Get(-d);
        if (!p || !p->reference) continue;
        if (p->longTerm) {
            if (longPos < active) list[longPos++] = d;
        } else if (shortPos < active - longCount) {
            list[shortPos++] = d;
        }
    }
    // Long-term entries by ascending LongTermFrameIdx (selection sort).
    const int32_t from = active - longCount;
    auto key = [this](int32_t d) {
        const VED264DEC_CImage* p = d > 0 ? imagePool->Get(-d) : nullptr;
        return p ? int64_t(p->longTermFrameIdx) : INT64_MAX;
    };
    if (longCount > 1) {
        for (int32_t i = from; i < active - 1; ++i) {
            int32_t best = i;
            for (int32_t j = i + 1; j < active; ++j)
                if (key(list[j]) < key(list[best])) best = j;
            std::swap(list[i], list[best]);
        }
    }
}

int32_t CDecoderH264::reorderShortTerm(int32_t picNum, int32_t* refIdx, uint32_t sliceIndex) {
    std::array<int32_t, kRefListSize>& list = sliceTable[sliceIndex].builtList;
    const int32_t active = numRefIdxActiveMinus1 + 1;
    const int32_t d = imagePool->ShortTermDistance(picNum);
    if (*refIdx > active) return h264code::kRefIdxPastList;
    for (int32_t c = active; c > *refIdx; --c) list[c] = list[c - 1];
    list[(*refIdx)++] = d;
    int32_t n = *refIdx;
    for (int32_t c = *refIdx; c <= active; ++c)
        if (list[c] != d || isLongTermDistance(list[c])) list[n++] = list[c];
    return h264code::kOk;
}

int32_t CDecoderH264::reorderLongTerm(int32_t longTermPicNum, int32_t* refIdx, uint32_t sliceIndex) {
    std::array<int32_t, kRefListSize>& list = sliceTable[sliceIndex].builtList;
    const int32_t active = numRefIdxActiveMinus1 + 1;
    const int32_t d = imagePool->LongTermDistance(longTermPicNum);
    if (*refIdx > active) return h264code::kRefIdxPastList;
    for (int32_t c = active; c > *refIdx; --c) list[c] = list[c - 1];
    list[(*refIdx)++] = d;
    int32_t n = *refIdx;
    for (int32_t c = *refIdx; c <= active; ++c)
        if (list[c] != d || !isLongTermDistance(list[c])) list[n++] = list[c];
    return d == -1 ? h264code::kReorderingList : h264code::kOk;
}

int32_t CDecoderH264::buildRefList(int32_t frameNum, uint32_t sliceIndex) {
    if (sliceIndex >= sliceTable.size() || !imagePool || !activeSps) return h264code::kOk;
    H264SliceRecord& slice = sliceTable[sliceIndex];
    if (!markingExecuted && !reorderingPresent) {
        slice.refList = kDefaultList.data();
        return h264code::kOk;
    }
    computePicNums();
    initRefList(sliceIndex);
    if (!reorderingPresent) return h264code::kOk;
    const int64_t maxFrameNum = activeSps->MaxFrameNum;
    int64_t picNumPred = frameNum;
    int32_t refIdx = 0;
    for (const H264ReorderingEntry& e : reorderingList) {
        int32_t result = h264code::kOk;
        if (e.idc == 3) break;
        if (e.idc == 0 || e.idc == 1) {
            const int64_t step = int64_t(static_cast<uint32_t>(e.value)) + 1;
            int64_t noWrap;
            if (e.idc == 0) {
                noWrap = picNumPred - step;
                if (noWrap < 0) noWrap += maxFrameNum;
            } else {
                noWrap = picNumPred + step;
                if (noWrap >= maxFrameNum) noWrap -= maxFrameNum;
            }
            picNumPred = noWrap;
            const int64_t picNum = noWrap > frameNum ? noWrap - maxFrameNum : noWrap;
            result = reorderShortTerm(wrap32(picNum), &refIdx, sliceIndex);
        } else if (e.idc == 2) {
            result = reorderLongTerm(e.value, &refIdx, sliceIndex);
        } else {
            return h264code::kReorderingList;
        }
        if (result == h264code::kRefIdxPastList) return result;
    }
    return h264code::kOk;
}

void CDecoderH264::executeMarking() {
    if (!adaptiveMarking || !imagePool) return;
    markingExecuted = 1;
    for (uint32_t i = 0; i < markingCount && i < markingList.size(); ++i) {
        const H264MarkingEntry& e = markingList[i];
        if (e.operation == 0) break;
        const int32_t picNumX = wrap32(int64_t(currentFrameNum) - e.operand1 - 1);
        switch (e.operation) {
        case 1:
            imagePool->Unmark(picNumX, false);
            break;
        case 2:
            if (imagePool->Unmark(e.operand1, true)) --longTermCount;
            break;
        case 3:
            if (VED264DEC_CImage* p = imagePool->FindShortTerm(picNumX)) {
                if (imagePool->FindLongTerm(e.operand2) && imagePool->Unmark(e.operand2, true)) --longTermCount;
                p->longTerm = 1;
                p->longTermFrameIdx = e.operand2;
                ++longTermCount;
            }
            break;
        case 4:
            maxLongTermFrameIdx = wrap32(int64_t(e.operand1) - 1);
            longTermCount -= imagePool->UnmarkLongTermAbove(maxLongTermFrameIdx);
            break;
        case 5:
            imagePool->ResetAll();
            longTermCount = 0;
            currentFrameNum = 0;
            if (currentPicture) {
                currentPicture->frameNum = 0;
                currentPicture->reference = 1;
            }
            imageInfo.pocState.mmco5Seen = 1;
            break;
        case 6:
            if (currentPicture) {
                if (imagePool->FindLongTerm(e.operand1) && imagePool->Unmark(e.operand1, true)) --longTermCount;
                currentPicture->longTerm = 1;
                currentPicture->longTermFrameIdx = e.operand1;
                ++longTermCount;
            }
            break;
        default:
            break;
        }
    }
    if (longTermCount < 0) longTermCount = 0;
    markingCount = 0;
    markingList.fill(H264MarkingEntry{});
}

int32_t computePoc(CPocState& s, const H264SeqParameterSet& sps, uint32_t nalType, bool isReference,
                   int32_t frameNum) {
    const bool idr = nalType == 5;
    switch (sps.pic_order_cnt_type) {
    case 0: {
        const int64_t maxLsb = sps.MaxPicOrderCntLsb;
        int64_t prevMsb = s.prevPocMsb;
        int64_t prevLsb = s.prevPocLsb;
        if (idr) {
            prevMsb = 0;
            prevLsb = 0;
        } else if (s.mmco5Seen) {
            prevMsb = 0;
            prevLsb = s.prevTopPoc;
        }
        int64_t msb = prevMsb;
        if (s.pocLsb < prevLsb && prevLsb - s.pocLsb >= maxLsb / 2) msb = prevMsb + maxLsb;
        else if (s.pocLsb > prevLsb && s.pocLsb - prevLsb > maxLsb / 2) msb = prevMsb - maxLsb;
        const int64_t top = msb + s.pocLsb;
        const int64_t bottom = top + s.deltaPocBottom;
        s.prevPocMsb = wrap32(msb);
        s.prevPocLsb = s.pocLsb;
        s.prevTopPoc = wrap32(top);
        return wrap32(std::min(top, bottom));
    }
    case 1: {
        const int64_t prevOffset = s.mmco5Seen ? 0 : s.frameNumOffset;
        const int32_t prevFrameNum = s.frameNum;
        s.frameNum = frameNum;
        int64_t offset = 0;
        if (idr) {
            s.deltaPoc0 = 0;
        } else {
            offset = prevOffset + (prevFrameNum > frameNum ? int64_t(sps.MaxFrameNum) : 0);
        }
        s.frameNumOffset = wrap32(offset);
        const int64_t n = sps.num_ref_frames_in_pic_order_cnt_cycle;
        int64_t absFrameNum = n > 0 ? int64_t(s.frameNumOffset) + frameNum : 0;
        if (!isReference && absFrameNum > 0) --absFrameNum;
        uint64_t expected = 0;
        if (absFrameNum > 0) {
            const int64_t cycles = (absFrameNum - 1) / n;
            const int64_t inCycle = (absFrameNum - 1) % n;
            uint64_t perCycle = 0;
            for (int64_t i = 0; i < n; ++i) perCycle += static_cast<uint64_t>(int64_t(sps.offset_for_ref_frame[i]));
            expected = static_cast<uint64_t>(cycles) * perCycle;
            for (int64_t i = 0; i <= inCycle; ++i) expected += static_cast<uint64_t>(int64_t(sps.offset_for_ref_frame[i]));
        }
        if (!isReference) expected += static_cast<uint64_t>(int64_t(sps.offset_for_non_ref_pic));
        return wrap32(static_cast<int64_t>(expected + static_cast<uint64_t>(int64_t(s.deltaPoc0))));
    }
    case 2: {
        const int64_t prevOffset = s.mmco5Seen ? 0 : s.frameNumOffset;
        const int32_t prevFrameNum = s.frameNum;
        s.frameNum = frameNum;
        if (idr) {
            s.frameNumOffset = 0;
            return 0;
        }
        s.frameNumOffset = wrap32(prevOffset + (frameNum < prevFrameNum ? int64_t(sps.MaxFrameNum) : 0));
        int64_t poc = 2 * (int64_t(s.frameNumOffset) + frameNum);
        if (!isReference) --poc;
        return wrap32(poc);
    }
    default:
        return 0;
    }
}

void CDecoderH264::updatePoc() {
    if (!activeSps) return;
    CPocState& s = imageInfo.pocState;
    currentPoc = computePoc(s, *activeSps, nalType_, isReferenceNal_ != 0, currentFrameNum);
    if (s.mmco5Seen) {
        s = CPocState{};
        currentPoc = 0;
    }
    s.poc = currentPoc;
    if (currentPicture) currentPicture->poc = currentPoc;
}

} // namespace vq
