// Parameter sets, slice headers and SEI messages of the decoder object.
#include "codecs/h264/CDecoderH264.h"

#include "codecs/h264/h264DecTrace.h"

#include <algorithm>

namespace vq {

namespace {

constexpr const char* kSource = "ved264dec_headers";
constexpr uint32_t kMaxMapUnits = 257 * 257;

// Table 8-15: QP_C for qPI 30..51.
constexpr uint8_t kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

int32_t chromaQp(int64_t sum) {
    const int32_t qpi = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, 51));
    return qpi < 30 ? qpi : kChromaQp[qpi - 30];
}

// Number of significant bits: 0 for 0, 1 for 1, 2 for 2-3, 3 for 4-7...
uint32_t bitLength(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

} // namespace

int32_t CDecoderH264::skipHrd() {
    uint32_t cpbCnt = bits.readUe();
    if (cpbCnt > 31) return h264code::kHrd;
    bits.readBits(4);
    bits.readBits(4);
    for (uint32_t i = 0; i <= cpbCnt; ++i) {
        bits.readUe();
        bits.readUe();
        bits.readBit();
    }
    bits.readBits(20); // four u(5) fields
    return h264code::kOk;
}

int32_t CDecoderH264::skipVui() {
    if (bits.readBit()) {
        if (bits.readBits(8) == 255) {
            bits.readBits(16);
            bits.readBits(16);
        }
    }
    if (bits.readBit()) bits.readBit();
    if (bits.readBit()) {
        bits.readBits(3);
        bits.readBit();
        if (bits.readBit()) bits.readBits(24);
    }
    if (bits.readBit()) {
        bits.readUe();
        bits.readUe();
    }
    if (bits.readBit()) {
        bits.readBits(32);
        bits.readBits(32);
        bits.readBit();
    }
    const uint32_t nalHrd = bits.readBit();
    if (nalHrd)
        if (int32_t r = skipHrd()) return r;
    const uint32_t vclHrd = bits.readBit();
    if (vclHrd)
        if (int32_t r = skipHrd()) return r;
    if (nalHrd || vclHrd) bits.readBit();
    bits.readBit();
    if (bits.readBit()) {
        bits.readBit();
        for (int i = 0; i < 6; ++i) bits.readUe();
    }
    return h264code::kOk;
}

int32_t CDecoderH264::decodeSeqParameterSet() {
    const uint32_t profile = bits.readBits(8);
    bits.readBits(8); // constraint flags and reserved bits
    const uint32_t level = bits.readBits(8);
    const uint32_t id = bits.readUe();
    if (bits.error()) return h264code::kBadCode;
    if (id >= spsTable.size()) {
        h264DecTrace(kSource, __LINE__, 2, "Not enough Set Par Set defined ! id=%d, Max=%d", id, 32);
        return h264code::kSetIdTooLarge;
    }
    // Parsed into a copy and stored only when whole: a damaged set leaves the stored one intact.
    // Syntax absent this time keeps what an earlier set with the same id left.
    H264SeqParameterSet& s = scratchSps_;
    s = spsTable[id];
    s.profile_idc = static_cast<int32_t>(profile);
    s.level_idc = static_cast<int32_t>(level);
    const uint32_t log2FrameNum = bits.readUe();
    if (log2FrameNum > 12) return h264code::kOutOfRange;
    s.log2_max_frame_num_minus4 = static_cast<int32_t>(log2FrameNum);
    s.MaxFrameNum = 16 << log2FrameNum;
    const uint32_t pocType = bits.readUe();
    if (pocType > 2) return h264code::kOutOfRange;
    s.pic_order_cnt_type = static_cast<int32_t>(pocType);
    if (pocType == 0) {
        const uint32_t log2Lsb = bits.readUe();
        if (log2Lsb > 12) return h264code::kOutOfRange;
        s.log2_max_pic_order_cnt_lsb_minus4 = static_cast<int32_t>(log2Lsb);
        s.MaxPicOrderCntLsb = 16 << log2Lsb;
    } else if (pocType == 1) {
        s.delta_pic_order_always_zero_flag = static_cast<int32_t>(bits.readBit());
        s.offset_for_non_ref_pic = bits.readSe();
        bits.readSe(); // offset_for_top_to_bottom_field
        const uint32_t cycle = bits.readUe();
        if (cycle > 255) return h264code::kOutOfRange;
        s.num_ref_frames_in_pic_order_cnt_cycle = static_cast<int32_t>(cycle);
        for (uint32_t i = 0; i < cycle; ++i) s.offset_for_ref_frame[i] = bits.readSe();
    }
    const uint32_t refFrames = bits.readUe();
    if (refFrames > 16) return h264code::kOutOfRange;
    s.num_ref_frames = static_cast<int32_t>(refFrames);
    s.gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(bits.readBit());
    const uint32_t width = bits.readUe();
    if (width > 256) return h264code::kOutOfRange;
    const uint32_t height = bits.readUe();
    if (height > 256) return h264code::kOutOfRange;
    s.pic_width_in_mbs_minus1 = static_cast<int32_t>(width);
    s.pic_height_in_map_units_minus1 = static_cast<int32_t>(height);
    s.frame_mbs_only_flag = static_cast<int32_t>(bits.readBit());
    if (!s.frame_mbs_only_flag) bits.readBit(); // mb_adaptive_frame_field_flag
    bits.readBit();                             // direct_8x8_inference_flag
    if (bits.readBit()) {                       // frame_cropping_flag: output is never cropped
        for (int i = 0; i < 4; ++i) bits.readUe();
    }
    if (bits.readBit())
        if (int32_t r = skipVui()) return r;
    if (bits.error()) return h264code::kBadCode;

    if (static_cast<int32_t>(id) == activeSpsId) {
        h264DecTrace(kSource, __LINE__, 0, "Erasing SPS %d !", id);
        sequenceRestart = 1;
    }
    s.valid = 1;
    spsTable[id] = s;
    return h264code::kOk;
}

int32_t CDecoderH264::decodePicParameterSet() {
    const uint32_t id = bits.readUe();
    if (bits.error()) return h264code::kBadCode;
    if (id >= ppsTable.size()) {
        h264DecTrace(kSource, __LINE__, 1, "On a pas defini assez de Picture Parameter Set. id=%d, Max=%d", id, 256);
        return h264code::kSetIdTooLarge;
    }
    H264PicParameterSet p;
    const uint32_t spsId = bits.readUe();
    if (spsId > 31) return h264code::kBadSpsId;
    p.seq_parameter_set_id = static_cast<int32_t>(spsId);
    p.entropy_coding_mode_flag = static_cast<int32_t>(bits.readBit());
    if (p.entropy_coding_mode_flag) {
        // A CABAC set replaces the one stored under its id: slices naming it are refused.
        ppsTable[id] = H264PicParameterSet{};
        return h264code::kCabac;
    }
    p.pic_order_present_flag = static_cast<int32_t>(bits.readBit());
    const uint32_t groupsMinus1 = bits.readUe();
    if (groupsMinus1 > 7) return h264code::kOutOfRange;
    p.num_slice_groups_minus1 = static_cast<int32_t>(groupsMinus1);
    if (groupsMinus1 > 0) {
        const uint32_t mapType = bits.readUe();
        if (mapType > 6) {
            h264DecTrace(kSource, __LINE__, 0,
                         "Probleme dans le demultiplexage d'un en-tete DecodePictureParameterSet, le FMO type est mauvais %d \n",
                         mapType);
            return h264code::kInvalidSet;
        }
        p.slice_group_map_type = static_cast<int32_t>(mapType);
        // Map-unit counts and addresses beyond the largest picture do not fit the map.
        auto mapUnit = [this](int32_t* field) {
            const uint32_t v = bits.readUe();
            *field = static_cast<int32_t>(v);
            return v < kMaxMapUnits;
        };
        if (mapType == 0) {
            for (uint32_t i = 0; i <= groupsMinus1; ++i)
                if (!mapUnit(&p.run_length_minus1[i])) return h264code::kOutOfRange;
        } else if (mapType == 2) {
            for (uint32_t i = 0; i < groupsMinus1; ++i)
                if (!mapUnit(&p.top_left[i]) || !mapUnit(&p.bottom_right[i])) return h264code::kOutOfRange;
        } else if (mapType >= 3 && mapType <= 5) {
            p.slice_group_change_direction_flag = static_cast<int32_t>(bits.readBit());
            if (!mapUnit(&p.slice_group_change_rate_minus1)) return h264code::kOutOfRange;
        } else if (mapType == 6) {
            const uint32_t unitsMinus1 = bits.readUe();
            if (unitsMinus1 >= kMaxMapUnits || bits.error()) return h264code::kOutOfRange;
            p.pic_size_in_map_units_minus1 = static_cast<int32_t>(unitsMinus1);
            const int v = groupsMinus1 + 1 <= 2 ? 1 : groupsMinus1 + 1 <= 4 ? 2 : 3;
            p.slice_group_id.resize(unitsMinus1 + 1);
            for (uint32_t i = 0; i <= unitsMinus1; ++i) {
                const uint32_t group = bits.readBits(v);
                if (group > groupsMinus1) return h264code::kOutOfRange;
                p.slice_group_id[i] = static_cast<uint8_t>(group);
            }
        }
    }
    const uint32_t l0 = bits.readUe();
    const uint32_t l1 = bits.readUe();
    if (l0 > 31 || l1 > 31) return h264code::kBadPpsId;
    p.num_ref_idx_l0_active_minus1 = static_cast<int32_t>(l0);
    p.num_ref_idx_l1_active_minus1 = static_cast<int32_t>(l1);
    bits.readBits(3); // weighted_pred_flag, weighted_bipred_idc: never applied
    p.pic_init_qp_minus26 = bits.readSe();
    bits.readSe(); // pic_init_qs_minus26
    p.chroma_qp_index_offset = bits.readSe();
    p.deblocking_filter_control_present_flag = static_cast<int32_t>(bits.readBit());
    p.constrained_intra_pred_flag = static_cast<int32_t>(bits.readBit());
    p.redundant_pic_cnt_present_flag = static_cast<int32_t>(bits.readBit());
    if (bits.error()) return h264code::kBadCode;
    p.valid = 1;
    ppsTable[id] = std::move(p);
    if (static_cast<int32_t>(id) == activePpsId) {
        activePps = &ppsTable[id];
        sliceGroupMapStale = 1; // the active set's map may have changed
    }
    return h264code::kOk;
}

int32_t CDecoderH264::decodeSliceHeader(uint32_t sliceIndex, int32_t* sliceTypeOut, bool* skipSlice) {
    *skipSlice = false;
    reorderingPresent = 0;
    adaptiveMarking = 0;
    const uint32_t firstMb = bits.readUe();
    const uint32_t sliceTypeCode = bits.readUe();
    if (bits.error()) return h264code::kBadCode;
    const int32_t sliceType = static_cast<int32_t>(sliceTypeCode % 5);
    *sliceTypeOut = sliceType;
    if (awaitingIntra) {
        if (sliceType != 2) return h264code::kAwaitingIntra;
        awaitingIntra = 0;
    }
    const uint32_t ppsId = bits.readUe();
    if (ppsId >= 256) return h264code::kBadPpsId;
    if (static_cast<int32_t>(ppsId) != activePpsId) sliceGroupMapStale = 1;
    activePpsId = static_cast<int32_t>(ppsId);
    H264PicParameterSet& pps = ppsTable[ppsId];
    activePps = &pps;
    if (!pps.valid) {
        h264DecTrace(kSource, __LINE__, 2, "Missing or invalid PPS ! PicParameterSetID = %d", ppsId);
        return h264code::kInvalidSet;
    }
    if (pps.seq_parameter_set_id < 0 || pps.seq_parameter_set_id >= 32) return h264code::kBadSpsId;
    if (!spsTable[pps.seq_parameter_set_id].valid) {
        h264DecTrace(kSource, __LINE__, 2, "Missing or invalid SPS ! SeqParameterSetID = %d", pps.seq_parameter_set_id);
        return h264code::kInvalidSet;
    }
    if (int32_t r = InitNewSequence(pps.seq_parameter_set_id)) return r;
    if (!activeSps || !imagePool || !currentPicture) return h264code::kInvalidSet;
    H264SeqParameterSet& sps = *activeSps;
    // An explicit slice-group map must cover exactly the picture's map units.
    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type == 6 &&
        static_cast<uint32_t>(pps.pic_size_in_map_units_minus1) + 1 != picSizeInMbs)
        return h264code::kOutOfRange;
    // The slice table holds one record per macroblock.
    if (sliceIndex >= sliceTable.size()) return h264code::kTooManySlices;
    H264SliceRecord& slice = sliceTable[sliceIndex];
    pps.lastFirstMb = static_cast<int32_t>(firstMb);
    slice.constrainedIntraPred = pps.constrained_intra_pred_flag;
    sps.dpbFrames = computeDpbFrames();
    spsTable[activeSpsId].dpbFrames = sps.dpbFrames;

    if (sps.num_ref_frames >= imagePool->count) {
        VED264DEC_CImage* first = imagePool->Get(0);
        imagePool->Grow(sps.num_ref_frames - imagePool->count + 1, first ? first->allocWidth : allocatedWidth + 64,
                        first ? first->allocHeight : allocatedHeight + 64);
    }

    const uint32_t frameNum = bits.readBits(sps.log2_max_frame_num_minus4 + 4);
    pendingConcealed = nullptr;

    // A new picture while the current one is incomplete: conceal it and hand it out next. A slice
    // that starts on a macroblock this picture already decoded belongs to a new picture too, even
    // with the same frame_num (IDR pictures all have 0). Redundant slices cover decoded
    // macroblocks by design, so with them only frame_num tells.
    const bool restartsPicture =
        !pps.redundant_pic_cnt_present_flag && firstMb < picSizeInMbs && sliceOf(mbAt(firstMb)) != -1;
    if (((frameNum != 0 && static_cast<int32_t>(frameNum) != currentFrameNum) || restartsPicture) &&
        decodedMbCount > 0 && decodedMbCount < picSizeInMbs) {
        concealMissing();
        currentPicture->damage = std::max<int32_t>(1, 100 - static_cast<int32_t>(100 * decodedMbCount / picSizeInMbs));
        ++currentFrameNum;
        previousPicture = currentPicture;
        pendingConcealed = currentPicture;
        sliceCount = 0;
        takeFreshPicture();
        if (!currentPicture) return h264code::kTooLarge;
    }

    // Gap in frame_num (clause 8.2.5.2).
    const uint32_t current = static_cast<uint32_t>(currentFrameNum);
    const uint32_t maxFrameNum = static_cast<uint32_t>(sps.MaxFrameNum);
    if (frameNum != current && frameNum != 0 && frameNum != (current + 1) % maxFrameNum) {
        if (!sps.gaps_in_frame_num_value_allowed_flag)
            h264DecTrace(kSource, __LINE__, 1,
                         "Gap in FrameNum whereas gaps are not allowed -> Check for packet losses ! (%d,%d)",
                         currentFrameNum, frameNum);
        static const int32_t kGapList[kRefListSize] = {1, 2, 3, 4};
        if (!sliceTable.empty()) sliceTable[0].refList = kGapList;
        H264MbRecord blank;
        blank.kind = kMbKindInter16x16;
        blank.sliceStamp = -1;
        for (auto& r : mbRecords) r = blank;
        const int64_t missing = static_cast<int64_t>(frameNum) - currentFrameNum - 1;
        // Only the last pool-size fillers survive the ring's reuse, and every filler is the same
        // copy: earlier ones are not made.
        const int64_t first = std::max<int64_t>(1, missing - imagePool->count + 1);
        for (int64_t i = first; i <= missing; ++i) {
            currentPicture->copyFrom(previousPicture);
            // A filler is a picture of this sequence whatever the picture it copies.
            applySequenceFormat(currentPicture);
            currentPicture->frameNum = static_cast<int32_t>(currentFrameNum + i);
            currentPicture->reference = 1;
            currentPicture->longTerm = 0;
            currentPicture->damage = 100;
            previousPicture = currentPicture;
            pendingConcealed = currentPicture;
            takeFreshPicture();
            if (!currentPicture) return h264code::kTooLarge;
        }
        currentPicture->reference = 1;
        intraMbCount = 0;
        decodedMbCount = 0;
    }

    currentPicture->frameNum = static_cast<int32_t>(frameNum);
    currentFrameNum = static_cast<int32_t>(frameNum);

    if (!sps.frame_mbs_only_flag) {
        if (bits.readBit()) bits.readBit(); // field_pic_flag, bottom_field_flag: fields are not decoded
    }
    if (nalType_ == 5) bits.readUe(); // idr_pic_id
    if (sliceType != 0 && sliceType != 2) return h264code::kUnsupportedSlice;

    CPocState& poc = imageInfo.pocState;
    if (sps.pic_order_cnt_type == 0) {
        poc.pocLsb = static_cast<int32_t>(bits.readBits(sps.log2_max_pic_order_cnt_lsb_minus4 + 4));
        if (pps.pic_order_present_flag) poc.deltaPocBottom = bits.readSe();
    } else if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        poc.deltaPoc0 = bits.readSe();
        if (pps.pic_order_present_flag) bits.readSe();
    }
    if (pps.redundant_pic_cnt_present_flag) {
        const uint32_t redundant = bits.readUe();
        // A redundant slice stands in for lost primary macroblocks only.
        if (redundant > 0 && firstMb < picSizeInMbs && sliceOf(mbAt(firstMb)) != -1) {
            *skipSlice = true;
            return h264code::kOk;
        }
    }

    if (sliceType == 0) {
        if (bits.readBit()) {
            const uint32_t n = bits.readUe();
            if (n > 31) return h264code::kRefIdxOverride;
            numRefIdxActiveMinus1 = static_cast<int32_t>(n);
        } else {
            numRefIdxActiveMinus1 = pps.num_ref_idx_l0_active_minus1;
        }
        reorderingPresent = bits.readBit();
        if (reorderingPresent) {
            for (size_t i = 0;; ++i) {
                if (i >= 29 || bits.error()) return bits.error() ? h264code::kBadCode : h264code::kReorderingList;
                H264ReorderingEntry& e = reorderingList[i];
                e.idc = static_cast<int32_t>(bits.readUe());
                e.value = 0;
                if (e.idc == 3) break;
                e.value = static_cast<int32_t>(bits.readUe());
            }
        }
    }

    if (isReferenceNal_) {
        if (nalType_ == 5) {
            bits.readBit(); // no_output_of_prior_pics_flag
            imagePool->ResetAll();
            currentPicture->frameNum = currentFrameNum;
            markingExecuted = 0;
            if (bits.readBit()) {
                currentPicture->longTermFrameIdx = 0;
                currentPicture->longTerm = 1;
                currentPicture->reference = 1;
                maxLongTermFrameIdx = 0;
                longTermCount = 1;
            } else {
                longTermCount = 0;
                maxLongTermFrameIdx = -1;
                currentPicture->reference = 1;
                currentPicture->longTerm = 0;
            }
        } else {
            adaptiveMarking = bits.readBit();
            if (adaptiveMarking) {
                for (;;) {
                    if (bits.error()) return h264code::kBadCode;
                    const uint32_t op = bits.readUe();
                    if (op == 0) break;
                    if (markingCount >= markingList.size()) return h264code::kMarkingList;
                    H264MarkingEntry& e = markingList[markingCount];
                    e = H264MarkingEntry{static_cast<int32_t>(op), 0, 0};
                    if (op == 1 || op == 3) e.operand1 = static_cast<int32_t>(bits.readUe());
                    if (op == 2) e.operand1 = static_cast<int32_t>(bits.readUe());
                    if (op == 3) e.operand2 = static_cast<int32_t>(bits.readUe());
                    if (op == 6) e.operand1 = static_cast<int32_t>(bits.readUe());
                    if (op == 4) e.operand1 = static_cast<int32_t>(bits.readUe());
                    ++markingCount;
                }
            }
        }
    } else {
        // A non-reference picture leaves the references again through a marking operation that
        // names the picture itself.
        if (markingCount >= markingList.size()) return h264code::kMarkingList;
        if (markingCount > 0)
            h264DecTrace(kSource, __LINE__, 1, "Simulating a MMCO with current image deletion ...");
        std::move_backward(markingList.begin(), markingList.begin() + markingCount,
                           markingList.begin() + markingCount + 1);
        markingList[0] = H264MarkingEntry{1, -1, 0};
        adaptiveMarking = 1;
        computePicNums();
        ++markingCount;
    }

    const int64_t qp = int64_t(26) + pps.pic_init_qp_minus26 + bits.readSe();
    sliceQp = static_cast<int32_t>(qp);
    sliceQpC = chromaQp(qp + pps.chroma_qp_index_offset);

    slice.disableDeblockingFilterIdc = 0;
    slice.filterOffsetA = 0;
    slice.filterOffsetB = 0;
    if (pps.deblocking_filter_control_present_flag) {
        slice.disableDeblockingFilterIdc = static_cast<int32_t>(bits.readUe());
        if (slice.disableDeblockingFilterIdc != 1) {
            slice.filterOffsetA = static_cast<int32_t>(int64_t(2) * bits.readSe());
            slice.filterOffsetB = static_cast<int32_t>(int64_t(2) * bits.readSe());
        }
    }
    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5) {
        const uint32_t rate = static_cast<uint32_t>(pps.slice_group_change_rate_minus1) + 1;
        const uint32_t units = picSizeInMbs;
        const uint32_t n = bitLength((units + rate - 1) / rate);
        const uint32_t cycle = n ? bits.readBits(static_cast<int>(n)) : 0;
        slice.mapUnitsInSliceGroup0 = static_cast<int32_t>(std::min<uint64_t>(uint64_t(cycle) * rate, units));
        sliceGroupMapStale = 1;
    }
    if (bits.error()) return h264code::kBadCode;
    return h264code::kOk;
}

int32_t CDecoderH264::decodeSei() {
    while (!bits.fewerThan9Bits()) {
        uint32_t type = 0;
        uint32_t byte;
        while ((byte = bits.readBits(8)) == 0xFF && !bits.fewerThan9Bits()) type += 255;
        type += byte;
        uint32_t size = 0;
        while ((byte = bits.readBits(8)) == 0xFF && !bits.fewerThan9Bits()) size += 255;
        size += byte;
        const int64_t start = bits.remainingBits();
        const int64_t end = start - static_cast<int64_t>(size) * 8;
        if (type == 6) {
            const uint32_t frames = bits.readUe();
            startIntraRefresh(frames);
            bits.readBit();
            bits.readBit();
            bits.readBits(2);
        } else if (type == 13) {
            bits.readUe();
        } else if (type != 14) {
            h264DecTrace(kSource, __LINE__, 0, "Unsupported SEI Message : %s", seiTypeName(type));
            if (end < 0) return h264code::kNoStopBit; // the payload runs past the NAL unit
        }
        if (bits.error()) return h264code::kBadCode;
        // Pass over what is left of the declared payload.
        int64_t left = bits.remainingBits() - end;
        if (end < 0) return h264code::kNoStopBit;
        while (left > 32) {
            bits.readBits(32);
            left -= 32;
        }
        if (left > 0) bits.readBits(static_cast<int>(left));
    }
    return h264code::kOk;
}

uint32_t CDecoderH264::nextMbInSliceGroup(uint32_t mbAddress) const {
    if (mbAddress >= picSizeInMbs || sliceGroupMap.size() < picSizeInMbs) return picSizeInMbs;
    const uint8_t group = sliceGroupMap[mbAddress];
    uint32_t next = mbAddress + 1;
    while (next < picSizeInMbs && sliceGroupMap[next] != group) ++next;
    return next;
}

} // namespace vq
