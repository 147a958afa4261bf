// The codec library manager: the slot table, the handles and the frame loop with its carry-over.
#include "media/CodecLibHandle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vq {

namespace {

constexpr uint32_t TABLE_FILLED = 0xdef100;

struct slotTable {
    std::mutex mutex;
    uint32_t marker = 0;
    CodecLibModule slots[CODECLIB_SLOTS];
};

slotTable& table()
{
    static slotTable t;
    return t;
}

bool reservedSlot(int slot) { return slot == 5 || slot == 8 || slot == 23 || slot == 24; }

void fillLocked(slotTable& t, int16_t trace)
{
    for (CodecLibModule& m : t.slots)
        m = CodecLibModule{};
    t.marker = TABLE_FILLED;
    if (trace > 3)
        codecLib_printf("In CodecMngInit\n");
}

// The module of a slot (empty for a slot outside the table), filling the table on first use.
CodecLibModule moduleOf(int slot, int16_t trace)
{
    slotTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.marker != TABLE_FILLED)
        fillLocked(t, trace);
    if (slot < 0 || slot >= CODECLIB_SLOTS)
        return {};
    return t.slots[slot];
}

void keep(CodecLibHandle* handle, const uint8_t* bytes, size_t n)
{
    handle->carry.assign(bytes, bytes + n);
    handle->carrySize = int(n);
}

} // namespace

void codecLib_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void CodecMngInit(int16_t trace)
{
    slotTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    fillLocked(t, trace);
}

bool codecLibInstall(int slot, const CodecLibModule& module)
{
    if (slot < 0 || slot >= CODECLIB_SLOTS || reservedSlot(slot))
        return false;
    slotTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.marker != TABLE_FILLED)
        fillLocked(t, 0);
    t.slots[slot] = module;
    return true;
}

int codecLibOpen(CodecLibHandle** handle, int slot, int direction, int16_t trace)
{
    if (trace > 3)
        codecLib_printf("In codecLibOpen\n");
    if (handle == nullptr)
        return CODECLIB_ERR_NULL;
    const CodecLibModule m = moduleOf(slot, trace);
    if (trace > 3)
        codecLib_printf("codecLibOpen:pointer=%p\n", reinterpret_cast<void*>(m.open));
    if (m.open == nullptr) {
        *handle = nullptr;
        return CODECLIB_ERR_NO_MODULE;
    }
    auto* h = new CodecLibHandle;
    h->slot = slot;
    h->direction = direction;
    h->carry.assign(2, 0);
    *handle = h;
    return m.open(h, trace);
}

int codecLibClose(CodecLibHandle* handle, int16_t trace)
{
    if (trace > 3)
        codecLib_printf("In codecLibClose\n");
    if (handle == nullptr)
        return CODECLIB_ERR_NULL;
    const CodecLibModule m = moduleOf(handle->slot, trace);
    if (m.close != nullptr)
        m.close(handle, trace);
    delete handle;
    return 0;
}

int codecLibQuery(CodecLibHandle* handle, int slot, int direction, CodecLibInfo* info, CodecLibOptions* options,
                  int16_t trace)
{
    if (trace > 3)
        codecLib_printf("In codecLibQuery\n");
    const CodecLibModule m = moduleOf(slot, trace);
    if (m.query == nullptr)
        return CODECLIB_ERR_NO_QUERY;
    return m.query(handle, slot, direction, info, options, nullptr, 0, trace);
}

int codecLibEncode(CodecLibHandle* handle, const int16_t* samples, int* count, uint8_t* out, int* outSize,
                   CodecLibOptions* options, int16_t trace)
{
    if (handle == nullptr || count == nullptr || outSize == nullptr || out == nullptr || *count < 0 ||
        (*count > 0 && samples == nullptr)) {
        if (trace > 3)
            codecLib_printf("codecLibEncode: NULL parameters\n");
        if (count != nullptr)
            *count = 0;
        if (outSize != nullptr)
            *outSize = 0;
        return CODECLIB_ERR_NULL;
    }
    const CodecLibModule m = moduleOf(handle->slot, trace);
    if (m.query == nullptr || m.encode == nullptr)
        return CODECLIB_ERR_NO_QUERY;
    CodecLibInfo info;
    const int queried = m.query(handle, handle->slot, handle->direction, &info, options, nullptr, 0, trace);
    if (queried != 0)
        return queried;
    const int frame = info.output.frameBytes > 0 ? info.input.frameBytes / 2 : 0;
    const int bytes = info.output.frameBytes;
    if (frame <= 0)
        return CODECLIB_ERR_NO_QUERY;
    if (trace > 3)
        codecLib_printf("codecLibEncode:InSamplesPerFrame=%d OutBytesPerFrame=%d\n", frame, bytes);

    const int kept = handle->carrySize / 2;
    const int offered = *count;
    const bool flush = offered == 0;
    const int pad = flush ? frame - kept % frame : 0;
    std::vector<int16_t> work(size_t(kept + (flush ? pad : offered)), 0);
    if (kept > 0)
        std::memcpy(work.data(), handle->carry.data(), size_t(kept) * 2);
    if (!flush)
        std::memcpy(work.data() + kept, samples, size_t(offered) * 2);

    if ((!flush && kept + offered < frame) || (flush && kept == 0)) {
        if (trace > 3)
            codecLib_printf("In codecLibEncode:not enough data\n");
        keep(handle, reinterpret_cast<const uint8_t*>(work.data()), size_t(flush ? 0 : kept + offered) * 2);
        *outSize = 0;
        return 0;
    }
    if (trace > 3)
        codecLib_printf("In codecLibEncode:enough data\n");
    const int capacity = *outSize;
    if (bytes > capacity)
        return CODECLIB_ERR_ENCODE_OUTPUT;
    if (trace > 3)
        codecLib_printf("codecLibEncode:InsideInBufSz=%d TmpInputSz=%d\n", kept, flush ? pad : offered);

    int result = 0;
    int total = 0;
    size_t position = 0;
    int remaining = int(work.size());
    while (total + bytes <= capacity && remaining >= frame) {
        int written = 0;
        const int r = m.encode(handle, work.data() + position, out + total, &written, options, trace);
        if (r != 0)
            result = r;
        if (written < 0 || written > bytes)
            return CODECLIB_ERR_ENCODE_OUTPUT; // the module broke its own frame size
        position += size_t(frame);
        remaining -= frame;
        total += written;
        if (trace > 3)
            codecLib_printf("In codecLibEncode:2SumOutputSz=%d TmpInputSz = %d\n", total, remaining);
    }
    if (result != 0)
        return result;
    if (remaining >= frame) {
        // The output filled up: the samples it had no room for are dropped, so that the
        // carry-over never holds more than one frame's input.
        keep(handle, nullptr, 0);
        *outSize = total;
        return CODECLIB_ERR_OUTPUT_FULL;
    }
    keep(handle, reinterpret_cast<const uint8_t*>(work.data() + position), size_t(remaining) * 2);
    if (trace > 3)
        codecLib_printf("In codecLibEncode:InputLeftOverSize = %d\n", remaining * 2);
    *outSize = total;
    return 0;
}

int codecLibDecode(CodecLibHandle* handle, const uint8_t* data, int* size, int16_t* out, int* outSize,
                   CodecLibOptions* options, int16_t trace)
{
    if (handle != nullptr && size != nullptr && *size == -1) {
        *size = 0;
        if (outSize != nullptr)
            *outSize = 0;
        keep(handle, nullptr, 0);
        return 0;
    }
    if (handle == nullptr || out == nullptr || outSize == nullptr || size == nullptr || *size < 0 ||
        (*size > 0 && data == nullptr)) {
        if (trace > 3)
            codecLib_printf("codecLibDecode: NULL parameters\n");
        if (outSize != nullptr)
            *outSize = 0;
        if (size != nullptr)
            *size = 0;
        return CODECLIB_ERR_NULL;
    }
    const CodecLibModule m = moduleOf(handle->slot, trace);
    if (m.query == nullptr || m.decode == nullptr)
        return CODECLIB_ERR_NO_QUERY;

    std::vector<uint8_t> work(handle->carry.begin(), handle->carry.begin() + handle->carrySize);
    if (*size > 0)
        work.insert(work.end(), data, data + *size);
    const size_t total = work.size();
    CodecLibInfo info;
    int r = m.query(handle, handle->slot, handle->direction, &info, options, work.data(), int(total), trace);
    if (r != 0)
        return r;
    int frameBytes = info.input.bytesPerFrame;
    const int frameSamples = info.output.largestFrameBytes / 2;
    const int capacity = *outSize;
    if (frameSamples > capacity)
        return CODECLIB_ERR_DECODE_OUTPUT;
    if (trace > 3)
        codecLib_printf("codecLibDecode:InsideInBufSz=%d TmpInputSz=%d\n", handle->carrySize, int(total));

    int result = 0;
    int decoded = 0;
    size_t position = 0;
    while (frameBytes > 0 && total - position >= size_t(frameBytes)) {
        if (decoded + frameSamples > capacity) {
            result = CODECLIB_ERR_OUTPUT_FULL;
            break;
        }
        int used = 0, written = 0;
        r = m.decode(handle, work.data() + position, int(total - position), &used, out + decoded, &written, options,
                     trace);
        if (r != 0)
            result = r;
        if (used <= 0) {
            // Left in the carry-over, these bytes would stand in front of every later input.
            result = r != 0 ? r : CODECLIB_ERR_NO_PROGRESS;
            position = total;
            break;
        }
        position += std::min(size_t(used), total - position);
        decoded += std::clamp(written, 0, frameSamples);
        if (trace > 3)
            codecLib_printf("codecLibDecode:2SumOutputSz=%d TmpInputSz = %d inputUsed=%d\n", decoded,
                            int(total - position), used);
        if (position == total)
            break;
        CodecLibInfo next;
        if (m.query(handle, handle->slot, handle->direction, &next, options, work.data() + position,
                    int(total - position), trace) != 0)
            break;
        frameBytes = next.input.bytesPerFrame;
    }
    // What is left is one incomplete frame, unless the output filled up or a frame had no size:
    // the carry-over never grows beyond one frame.
    const bool bounded = result != CODECLIB_ERR_OUTPUT_FULL && frameBytes > 0;
    keep(handle, work.data() + position, bounded ? total - position : 0);
    if (trace > 3)
        codecLib_printf("codecLibDecode:InputLeftOverSize = %d\n", handle->carrySize);
    *outSize = decoded;
    return result;
}

} // namespace vq
