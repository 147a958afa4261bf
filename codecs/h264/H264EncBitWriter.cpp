#include "codecs/h264/H264EncBitWriter.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace vq {

bool writerAllocate(EncoderBitWriter& w) {
    w.bufferStart = static_cast<uint8_t*>(std::malloc(kH264EncWriterBytes));
    w.capacity = w.bufferStart ? kH264EncWriterBytes : 0;
    writerReset(w);
    return w.bufferStart != nullptr;
}

void writerFree(EncoderBitWriter& w) {
    std::free(w.bufferStart);
    w.bufferStart = nullptr;
    w.capacity = 0;
}

void writerReset(EncoderBitWriter& w) {
    w.writeOffset = 0;
    w.bitsUsed = 0;
    w.word = 0;
    w.failed = w.bufferStart == nullptr;
}

namespace {

// A list node with the capacity of its buffer behind it.
struct NalNodeStore {
    H264NalUnitNode node;
    size_t capacity = 0;
};
static_assert(std::is_standard_layout_v<NalNodeStore>);

// The first entry of a full or partly used parameter-set table that is not valid; entry 0 when
// all are.
template <typename Entry, size_t N> int32_t firstFreeEntry(const Entry (&table)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (!table[i].valid) return int32_t(i);
    return 0;
}

size_t& nalCapacity(H264NalUnitNode* node) { return reinterpret_cast<NalNodeStore*>(node)->capacity; }

void storeWord(EncoderBitWriter& w) {
    if (w.writeOffset + 4 > w.capacity) {
        const size_t grown = w.capacity ? w.capacity * 2 : kH264EncWriterBytes;
        auto* bigger = static_cast<uint8_t*>(std::realloc(w.bufferStart, grown));
        if (!bigger) {
            w.failed = true;
            return;
        }
        w.bufferStart = bigger;
        w.capacity = grown;
    }
    uint8_t* p = w.bufferStart + w.writeOffset;
    p[0] = uint8_t(w.word >> 24);
    p[1] = uint8_t(w.word >> 16);
    p[2] = uint8_t(w.word >> 8);
    p[3] = uint8_t(w.word);
    w.writeOffset += 4;
}

} // namespace

void putBits(EncoderBitWriter& w, uint32_t value, uint32_t n) {
    if (n == 0) return;
    if (n < 32) value &= (1u << n) - 1;
    if (w.bitsUsed + n <= 32) {
        w.word = n == 32 ? value : (w.word << n) | value;
        w.bitsUsed += n;
        if (w.bitsUsed == 32) {
            if (!w.failed) storeWord(w);
            w.word = 0;
            w.bitsUsed = 0;
        }
        return;
    }
    const uint32_t fit = 32 - w.bitsUsed;
    const uint32_t rest = n - fit;
    w.word = (w.word << fit) | (value >> rest);
    if (!w.failed) storeWord(w);
    w.word = value & ((1u << rest) - 1);
    w.bitsUsed = rest;
}

uint32_t bitLength(uint32_t v) { return v ? 32 - uint32_t(__builtin_clz(v)) : 0; }

void putUe(EncoderBitWriter& w, uint32_t v) {
    const uint64_t code = uint64_t(v) + 1;
    const uint32_t len = code > 0xFFFFFFFFu ? 33 : bitLength(uint32_t(code));
    if (len == 33) { // v = 2^32 - 1: 32 zeros, a one, 32 zeros
        putBits(w, 0, 32);
        putBits(w, 1, 1);
        putBits(w, 0, 32);
    } else if (len > 16) {
        putBits(w, 0, len - 1);
        putBits(w, uint32_t(code), len);
    } else {
        putBits(w, uint32_t(code), 2 * len - 1);
    }
}

void putSe(EncoderBitWriter& w, int32_t v) {
    putUe(w, v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v)));
}

size_t insertEmulationPrevention(const uint8_t* rbsp, size_t size, uint8_t* out) {
    size_t o = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = rbsp[i];
        if (i >= 2 && b <= 3 && out[o - 1] == 0 && out[o - 2] == 0) out[o++] = 3;
        out[o++] = b;
    }
    return o;
}

void openSlice(H264EncoderState& e, int32_t row, int32_t column, int32_t qp, int32_t coder) {
    EncoderBitWriter& w = e.coders[coder].writer;
    const bool idr = e.sliceType == 2;
    putBits(w, idr ? 0x25 : 0x21, 8);
    // The macroblock address in full: an 8-bit row or column would break pictures above 4096 samples.
    putUe(w, uint32_t(row * e.mbColumns + column));
    putUe(w, uint32_t(e.sliceType));
    putUe(w, uint32_t(e.ppsId));
    putBits(w, e.frameCounter & 0xFF, 8);
    if (idr) {
        putUe(w, e.idrCounter & 0xFF);
    } else {
        putBits(w, 0, 1); // num_ref_idx_active_override_flag
        putBits(w, 0, 1); // ref_pic_list_reordering_flag_l0
    }
    if (idr) putBits(w, 0, 2); // no_output_of_prior_pics_flag, long_term_reference_flag
    else putBits(w, 0, 1);     // adaptive_ref_pic_marking_mode_flag
    putSe(w, qp - 26);
    if (e.disableDeblockingIdc || e.sliceAlphaOffset || e.sliceBetaOffset) {
        putUe(w, uint32_t(e.disableDeblockingIdc));
        if (e.disableDeblockingIdc == 0) {
            putSe(w, e.sliceAlphaOffset / 2);
            putSe(w, e.sliceBetaOffset / 2);
        }
    }
}

bool closeSlice(H264EncoderState& e, int32_t coder) {
    EncoderCoder& c = e.coders[coder];
    EncoderBitWriter& w = c.writer;
    if (c.pendingSkipRun) {
        putUe(w, c.pendingSkipRun);
        c.pendingSkipRun = 0;
    }
    const uint32_t k = 8 - (w.bitsUsed % 8);
    putBits(w, 1u << (k - 1), k);
    const size_t length = w.writeOffset + w.bitsUsed / 8;
    if (w.bitsUsed) putBits(w, 0, 32 - w.bitsUsed); // stores the last word
    const bool complete = !w.failed;
    H264NalUnitNode* node = nullptr;
    if (complete) {
        if (!c.nalCurrent) {
            node = c.nalHead;
        } else {
            if (!c.nalCurrent->next) c.nalCurrent->next = newNalNode();
            node = c.nalCurrent->next;
        }
    }
    bool ok = false;
    if (node) {
        const size_t headroom = e.headroom > 0 ? size_t(e.headroom) : 0; // a negative one counts as none
        const size_t needed = headroom + 4 + length + length / 2 + 1;
        size_t& capacity = nalCapacity(node);
        if (!node->data || capacity < needed) {
            if (c.nalBufferSize < needed) c.nalBufferSize = 2 * needed;
            std::free(node->data);
            node->data = static_cast<uint8_t*>(std::malloc(c.nalBufferSize));
            capacity = node->data ? c.nalBufferSize : 0;
            node->size = 0;
        }
        if (node->data) {
            uint8_t* out = node->data + headroom;
            if (e.startCodes) {
                const uint8_t startCode[4] = {0, 0, 0, 1};
                std::memcpy(out, startCode, 4);
                out += 4;
            }
            const size_t written = insertEmulationPrevention(w.bufferStart, length, out);
            node->size = uint32_t(size_t(out - node->data) + written);
            w.totalBits += 8 * node->size;
            c.nalCurrent = node;
            ok = true;
        }
    }
    if (!ok) c.nalFailed = true;
    writerReset(w);
    return ok;
}

int32_t findOrAddSps(H264EncoderState& e) {
    const int32_t wm = e.encodedWidth / 16 - 1, hm = e.encodedHeight / 16 - 1;
    for (int32_t i = 0; i < 32; ++i)
        if (e.spsTable[i].valid && e.spsTable[i].widthInMbsMinus1 == wm && e.spsTable[i].heightInMbsMinus1 == hm)
            return e.spsId = i;
    const int32_t slot = firstFreeEntry(e.spsTable);
    e.spsTable[slot] = SpsEntry{wm, hm, 1};
    return e.spsId = slot;
}

int32_t findOrAddPps(H264EncoderState& e) {
    const PpsEntry key{e.spsId, e.disableDeblockingIdc, e.constrainedIntraOfPicture, 1};
    for (int32_t i = 0; i < 32; ++i) {
        const PpsEntry& p = e.ppsTable[i];
        if (p.valid && p.spsId == key.spsId && p.deblockingControlPresent == key.deblockingControlPresent &&
            p.constrainedIntra == key.constrainedIntra)
            return e.ppsId = i;
    }
    const int32_t slot = firstFreeEntry(e.ppsTable);
    e.ppsTable[slot] = key;
    return e.ppsId = slot;
}

bool writeSps(H264EncoderState& e, int32_t id) {
    const SpsEntry& s = e.spsTable[id];
    if (!s.valid) return true;
    EncoderBitWriter& w = e.coders[0].writer;
    putBits(w, 0x27, 8);
    putBits(w, 66, 8);
    putBits(w, 0x7, 3); // constraint_set0..2_flag
    putBits(w, 0, 5);
    putBits(w, uint32_t(e.levelIdc) & 0xFF, 8);
    putUe(w, uint32_t(id));
    putUe(w, 4); // log2_max_frame_num_minus4: frame_num has 8 bits
    putUe(w, 2); // pic_order_cnt_type
    putUe(w, uint32_t(e.numRefFrames));
    putBits(w, 0, 1); // gaps_in_frame_num_value_allowed_flag
    putUe(w, uint32_t(s.widthInMbsMinus1));
    putUe(w, uint32_t(s.heightInMbsMinus1));
    putBits(w, 1, 1); // frame_mbs_only_flag
    putBits(w, 0, 3); // direct_8x8_inference_flag, frame_cropping_flag, vui_parameters_present_flag
    return closeSlice(e, 0);
}

bool writePps(H264EncoderState& e, int32_t id) {
    const PpsEntry& p = e.ppsTable[id];
    if (!p.valid) return true;
    EncoderBitWriter& w = e.coders[0].writer;
    putBits(w, 0x28, 8);
    putUe(w, uint32_t(id));
    putUe(w, uint32_t(p.spsId));
    putBits(w, 0, 2); // entropy_coding_mode_flag, pic_order_present_flag
    putUe(w, 0);      // num_slice_groups_minus1
    putUe(w, uint32_t(e.numRefFrames - 1));
    putUe(w, 0);      // num_ref_idx_l1_active_minus1
    putBits(w, 0, 3); // weighted_pred_flag, weighted_bipred_idc
    putSe(w, 0);      // pic_init_qp_minus26
    putSe(w, 0);      // pic_init_qs_minus26
    putSe(w, 0);      // chroma_qp_index_offset
    putBits(w, p.deblockingControlPresent ? 1 : 0, 1);
    putBits(w, p.constrainedIntra ? 1 : 0, 1);
    putBits(w, 0, 1); // redundant_pic_cnt_present_flag
    return closeSlice(e, 0);
}

H264NalUnitNode* newNalNode() {
    auto* store = new (std::nothrow) NalNodeStore();
    return store ? &store->node : nullptr;
}

void freeNalList(H264NalUnitNode* head) {
    while (head) {
        H264NalUnitNode* next = head->next;
        std::free(head->data);
        delete reinterpret_cast<NalNodeStore*>(head);
        head = next;
    }
}

} // namespace vq
