// The encoder record: creation, set-up for a picture size, picture buffer lists, worker coders
// and destruction.
#include "codecs/h264/H264EncBitWriter.h"
#include "codecs/h264/H264EncIntra.h"
#include "codecs/h264/H264EncoderState.h"
#include "codecs/h264/h264DecTrace.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vq {

namespace {

constexpr const char* kSource = "ved264enc";

void freePictureList(EncoderPictureList& list) {
    while (EncoderPictureBuffer* p = takeFreePicture(list)) {
        std::free(p->allocation);
        delete p;
    }
}

EncoderPictureBuffer* newPicture(size_t bytes) {
    auto* p = new (std::nothrow) EncoderPictureBuffer();
    if (!p) return nullptr;
    p->allocation = std::malloc(bytes + 15);
    if (!p->allocation) {
        delete p;
        return nullptr;
    }
    p->pixels = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p->allocation) + 15) & ~uintptr_t(15));
    std::memset(p->pixels, 128, bytes);
    return p;
}

void workerMain(void* argument) {
    auto* worker = static_cast<EncoderWorker*>(argument);
    for (;;) {
        worker->services->wait(worker->goEvent);
        EncoderRowJob* job = worker->job;
        if (job) codeBand(*job->encoder, job->coder, job->firstRow, job->endRow);
        worker->services->signal(worker->doneEvent);
        if (!job) return;
    }
}

void startWorkers(H264EncoderState& e, int32_t n) {
    e.workers = new (std::nothrow) EncoderWorker[size_t(n)];
    if (!e.workers) return;
    e.workerCount = n;
    for (int32_t i = 0; i < n; ++i) {
        EncoderWorker& w = e.workers[i];
        w.services = e.threadServices;
        w.goEvent = w.services->createEvent();
        w.doneEvent = w.services->createEvent();
        w.job = nullptr;
        w.thread = 1; // the services keep the thread under the worker's address
        w.services->createThread(&w, &workerMain);
    }
}

void stopWorkers(H264EncoderState& e) {
    for (int32_t i = 0; i < e.workerCount; ++i) {
        EncoderWorker& w = e.workers[i];
        w.job = nullptr;
        w.services->signal(w.goEvent);
        w.services->wait(w.doneEvent);
        if (w.thread) w.services->destroyThread(&w);
        w.services->closeEvent(w.goEvent);
        w.services->closeEvent(w.doneEvent);
    }
    delete[] e.workers;
    e.workers = nullptr;
    e.workerCount = 0;
}

void resetMacroblock(EncoderMacroblock& m) {
    m = EncoderMacroblock{};
    std::memset(m.intra4x4Modes, 2, sizeof m.intra4x4Modes);
}

} // namespace

EncoderPictureBuffer* takeFreePicture(EncoderPictureList& list) {
    EncoderPictureBuffer* p = list.head;
    if (!p) return nullptr;
    list.head = p->next;
    if (list.head) list.head->previous = nullptr;
    else list.tail = nullptr;
    p->next = p->previous = nullptr;
    --list.count;
    return p;
}

EncoderPictureBuffer* pushPicture(EncoderPictureList& list, EncoderPictureBuffer* buffer) {
    EncoderPictureBuffer* evicted = nullptr;
    if (list.count >= list.capacity && list.tail) {
        evicted = list.tail;
        list.tail = evicted->previous;
        if (list.tail) list.tail->next = nullptr;
        else list.head = nullptr;
        evicted->next = evicted->previous = nullptr;
        --list.count;
    }
    buffer->previous = nullptr;
    buffer->next = list.head;
    if (list.head) list.head->previous = buffer;
    list.head = buffer;
    if (!list.tail) list.tail = buffer;
    ++list.count;
    return evicted;
}

EncoderPictureBuffer* pictureAt(const EncoderPictureList& list, int32_t n) {
    EncoderPictureBuffer* p = list.head;
    while (p && n-- > 0) p = p->next;
    return p;
}

void buildMvdBits(uint8_t* table) {
    table[0] = 1;
    for (uint32_t j = 1; j < 8192; ++j) table[j] = uint8_t(2 * bitLength(j) + 1);
}

bool encoderCreate(H264EncoderState& e, const ProcessorInfo& processor, const ThreadServices* threads) {
    e.reconstructed.fourcc = kFourccI420;
    e.reconstructed.planeCount = 3;
    e.reconstructed.planes = e.reconstructedPlanes;
    e.processorInfo = processor;
    bindEncoderKernels(processor.features);
    const int32_t processors = processor.processorCount ? processor.processorCount : 1;
    e.coderCount = threads ? (processors < kH264EncMaxCoders ? processors : kH264EncMaxCoders) : 1;
    bool ok = true;
    for (auto& c : e.coders) {
        ok = writerAllocate(c.writer) && ok;
        c.nalHead = newNalNode();
        ok = c.nalHead && ok;
    }
    if (e.coderCount > 1) {
        e.threadServices = threads;
        startWorkers(e, e.coderCount);
        if (!e.workers) e.coderCount = 1;
    }
    if (processors < 2)
        h264DecTrace(kSource, __LINE__, 0, "Multi-threaded encoding is disabled (compiled without OpenMP support)");
    else
        h264DecTrace(kSource, __LINE__, 0, "%d Processors detected, Multi-threaded encoding will be enabled",
                     processors);
    buildMvdBits(e.mvdBits);
    return ok;
}

int32_t setCoderCount(H264EncoderState& e, int32_t n) {
    if (!e.threadServices || n < 1 || n > e.processorInfo.processorCount || n > kH264EncMaxCoders ||
        n == e.coderCount)
        return e.coderCount;
    stopWorkers(e);
    e.coderCount = 1;
    if (n > 1) {
        startWorkers(e, n);
        if (e.workers) e.coderCount = n;
    }
    rcInitAll(e);
    if (e.coderCount == 1) h264DecTrace(kSource, __LINE__, 0, "Multi-threaded encoding has been disabled");
    else
        h264DecTrace(kSource, __LINE__, 0, "Multi-threaded encoding has been enabled, %d threads used", e.coderCount);
    return e.coderCount;
}

bool encoderSetUp(H264EncoderState& e, int32_t width, int32_t height) {
    e.setUpComplete = false;
    e.incomingWidth = width;
    e.incomingHeight = height;
    const int32_t w = width - width % 16, h = height - height % 16;
    e.lumaStride = w + 32;
    const int32_t bands = h / 144 < e.coderCount ? h / 144 : e.coderCount;
    if (bands > 0) setCoderCount(e, bands);
    if (w > e.allocatedWidth || h > e.allocatedHeight || e.freePictures.count + e.referencePictures.count < 3) {
        freePictureList(e.freePictures);
        freePictureList(e.referencePictures);
        e.allocatedWidth = w > e.allocatedWidth ? w : e.allocatedWidth;
        e.allocatedHeight = h > e.allocatedHeight ? h : e.allocatedHeight;
        const size_t a = size_t(e.allocatedWidth) + 32, b = size_t(e.allocatedHeight) + 32;
        const size_t bytes = a * b * 3 / 2 + 40;
        e.freePictures.capacity = 3;
        e.referencePictures.capacity = 2;
        for (int i = 0; i < 3; ++i) {
            EncoderPictureBuffer* p = newPicture(bytes);
            if (!p) return false;
            pushPicture(e.freePictures, p);
        }
    }
    const size_t s = size_t(e.lumaStride), hh = size_t(h);
    e.lumaOrigin = 16 * s + 16;
    e.cbOrigin = s * (hh + 36) + 8;
    e.crOrigin = s * (hh + 16) / 4 + s * (hh + 40) + 8;
    e.mbColumns = w / 16;
    e.mbRows = h / 16;
    e.encodedWidth = w;
    e.encodedHeight = h;
    delete[] e.macroblocks;
    e.macroblockCount = size_t(e.mbColumns + 2) * size_t(e.mbRows + 2);
    e.macroblocks = new (std::nothrow) EncoderMacroblock[e.macroblockCount];
    if (!e.macroblocks) {
        e.macroblockCount = 0;
        return false;
    }
    for (size_t i = 0; i < e.macroblockCount; ++i) resetMacroblock(e.macroblocks[i]);
    h264DecTrace(kSource, __LINE__, 0, "Incoming Video : %dx%d, encoded video : %dx%d", width, height, w, h);
    e.spsState = e.ppsState = 0;
    e.pendingIdr = 1;
    rcInitAll(e);
    for (auto& c : e.coders)
        if (!c.writer.bufferStart && !writerAllocate(c.writer)) return false;
    for (auto& c : e.coders)
        if (!c.nalHead && !(c.nalHead = newNalNode())) return false;
    e.setUpComplete = w >= 16 && h >= 16;
    return e.setUpComplete;
}

void encoderDestroy(H264EncoderState& e) {
    delete[] e.macroblocks;
    e.macroblocks = nullptr;
    if (e.workers) stopWorkers(e);
    unchainNalLists(e);
    for (auto& c : e.coders) {
        writerFree(c.writer);
        freeNalList(c.nalHead);
        c.nalHead = c.nalCurrent = c.nalContinuation = nullptr;
    }
    freePictureList(e.freePictures);
    freePictureList(e.referencePictures);
}

} // namespace vq
