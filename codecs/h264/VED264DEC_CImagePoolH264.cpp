#include "codecs/h264/VED264DEC_CImagePoolH264.h"

#include "codecs/h264/h264DecTrace.h"

#include <new>

namespace vq {

namespace {
constexpr const char* kSource = "ved264dec_imagepool";
}

VED264DEC_CImagePoolH264::VED264DEC_CImagePoolH264(int32_t n, uint32_t width, uint32_t height) {
    h264DecTrace(kSource, __LINE__, 0, "nouvelle CImagePool avec %d images de taille (%d,%d)", n, width, height);
    count = n >= 32 ? kMaxImages : (n < 0 ? 0 : n);
    if (count == 0) {
        h264DecTrace(kSource, __LINE__, 2, "attention nbimage dans imagepool < 0 %d %d", n, kMaxImages);
        return;
    }
    current = 0;
    for (int32_t i = 0; i < count; ++i) {
        images_[i].reset(new (std::nothrow) VED264DEC_CImage(width, height));
        if (!images_[i] || !images_[i]->samples) {
            h264DecTrace(kSource, __LINE__, 2, "Erreur allocation image num%d [%d,%d] dans imagepool de taille %d",
                         i, width, height, count);
            images_[i].reset();
        }
    }
}

VED264DEC_CImage* VED264DEC_CImagePoolH264::Advance() {
    reclaimedLongTerm = false;
    if (count == 0) return nullptr;
    auto holdsLongTerm = [](const VED264DEC_CImage* p) { return p && p->longTerm && p->reference; };
    const int32_t start = current;
    int32_t step = 1;
    bool found = false;
    // The probes lie at offsets 1, 3, 6, 10, ...; they need not reach every slot, so the search
    // stops after count probes.
    for (int32_t probe = 0; probe < count; ++probe) {
        current = (current + step) % count;
        ++step;
        if (!holdsLongTerm(images_[current].get())) {
            found = true;
            break;
        }
    }
    if (!found) {
        // Every probe met a long-term reference: the oldest picture after the current one (in
        // decoding order) that holds one gives up its mark.
        for (int32_t d = 1; d <= count; ++d) {
            int32_t slot = (start + d) % count;
            if (holdsLongTerm(images_[slot].get())) {
                current = slot;
                break;
            }
        }
        h264DecTrace(kSource, __LINE__, 1, "Every probed picture is a long-term reference: slot %d reused", current);
        reclaimedLongTerm = holdsLongTerm(images_[current].get());
    }
    VED264DEC_CImage* p = images_[current].get();
    if (p) {
        p->reference = 0;
        p->longTerm = 0;
        p->longTermFrameIdx = -1;
        p->frameNum = -1;
        p->delivered = 0;
    }
    return p;
}

void VED264DEC_CImagePoolH264::Grow(int32_t n, uint32_t width, uint32_t height) {
    h264DecTrace(kSource, __LINE__, 0, "Pool size changed from %d to %d.", count, count + n);
    for (int32_t i = 0; i < n; ++i) {
        if (count > kMaxImages - 1) return;
        std::unique_ptr<VED264DEC_CImage> p(new (std::nothrow) VED264DEC_CImage(width, height));
        if (!p || !p->samples) {
            h264DecTrace(kSource, __LINE__, 2, "Erreur allocation image");
            return;
        }
        images_[count] = std::move(p);
        ++count;
    }
}

VED264DEC_CImage* VED264DEC_CImagePoolH264::Get(int32_t relative) const {
    if (count == 0) return nullptr;
    VED264DEC_CImage* p = images_[slotOfDistance(-relative)].get();
    if (!p) h264DecTrace(kSource, __LINE__, 2, "Image null dans pool");
    return p;
}

void VED264DEC_CImagePoolH264::ResetAll() {
    for (int32_t i = 0; i < count; ++i) {
        if (VED264DEC_CImage* p = images_[i].get()) {
            p->reference = 0;
            p->delivered = 0;
            p->longTerm = 0;
            p->picNum = -1;
            p->longTermFrameIdx = -1;
            p->frameNum = -1;
            p->poc = -1;
        }
    }
}

int32_t VED264DEC_CImagePoolH264::distanceOf(bool longTerm, int32_t value) const {
    for (int32_t d = 0; d < count; ++d) {
        const VED264DEC_CImage* p = images_[slotOfDistance(d)].get();
        if (!p || !p->reference) continue;
        if (longTerm ? (p->longTerm && p->longTermFrameIdx == value) : (!p->longTerm && p->picNum == value))
            return d;
    }
    return -1;
}

VED264DEC_CImage* VED264DEC_CImagePoolH264::FindShortTerm(int32_t picNum) const {
    int32_t d = distanceOf(false, picNum);
    return d < 0 ? nullptr : images_[slotOfDistance(d)].get();
}

int32_t VED264DEC_CImagePoolH264::ShortTermDistance(int32_t picNum) const { return distanceOf(false, picNum); }

VED264DEC_CImage* VED264DEC_CImagePoolH264::FindLongTerm(int32_t idx) const {
    int32_t d = distanceOf(true, idx);
    return d < 0 ? nullptr : images_[slotOfDistance(d)].get();
}

int32_t VED264DEC_CImagePoolH264::LongTermDistance(int32_t idx) const { return distanceOf(true, idx); }

bool VED264DEC_CImagePoolH264::Unmark(int32_t value, bool longTerm) {
    int32_t d = distanceOf(longTerm, value);
    if (d < 0) return false;
    int32_t slot = slotOfDistance(d);
    std::unique_ptr<VED264DEC_CImage> picture = std::move(images_[slot]);
    picture->reference = 0;
    const int32_t target = (current + 1) % count;
    while (slot != target) {
        int32_t previous = (slot - 1 + count) % count;
        images_[slot] = std::move(images_[previous]);
        slot = previous;
    }
    images_[target] = std::move(picture);
    return true;
}

int32_t VED264DEC_CImagePoolH264::UnmarkLongTermAbove(int32_t maxIdx) {
    int32_t found[kMaxImages];
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        const VED264DEC_CImage* p = images_[i].get();
        if (p && p->reference && p->longTerm && p->longTermFrameIdx > maxIdx) found[n++] = p->longTermFrameIdx;
    }
    int32_t unmarked = 0;
    for (int32_t i = 0; i < n; ++i)
        if (Unmark(found[i], true)) ++unmarked;
    return unmarked;
}

} // namespace vq
