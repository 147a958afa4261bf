#pragma once
// A stand-in for the EVRC module of codec library slot 7, with the slot's frame sizes (rate byte
// 0: 1 octet, 1: 3, 3: 11, 4: 23; 160 samples a frame). The encoder picks the rate from the
// frame's first sample (1 eighth, 3 half, 100 blank, anything else full) and fills the data from
// the samples; the decoder writes rate x 1000 + i and records what it was given. A rate byte of 9
// is a frame the decoder does not take (it uses no bytes).
#include "media/CodecLibHandle.h"

#include <vector>

namespace vq::test {

struct evrcStandIn {
    struct decodedFrame {
        int rate;
        std::vector<uint8_t> data;
    };
    static std::vector<std::vector<int16_t>>& encoded()
    {
        static std::vector<std::vector<int16_t>> frames;
        return frames;
    }
    static std::vector<decodedFrame>& decoded()
    {
        static std::vector<decodedFrame> frames;
        return frames;
    }
    static int frameSize(uint8_t rate)
    {
        switch (rate) {
        case 0: return 1;
        case 1: return 3;
        case 3: return 11;
        case 4: return 23;
        default: return 0;
        }
    }
    static int open(CodecLibHandle* h, int16_t) { return h->direction == 0 || h->direction == 1 ? 0 : 1; }
    static int close(CodecLibHandle*, int16_t) { return 0; }
    static int encode(CodecLibHandle* h, const int16_t* frame, uint8_t* out, int* written, CodecLibOptions*, int16_t)
    {
        if (h->direction != 0)
            return 1;
        encoded().emplace_back(frame, frame + 160);
        const uint8_t rate = frame[0] == 1 ? 1 : frame[0] == 3 ? 3 : frame[0] == 100 ? 0 : 4;
        out[0] = rate;
        for (int i = 1; i < frameSize(rate); ++i)
            out[i] = uint8_t(frame[i] + i);
        *written = frameSize(rate);
        return 0;
    }
    static int decode(CodecLibHandle* h, const uint8_t* data, int available, int* used, int16_t* out, int* samples,
                      CodecLibOptions*, int16_t)
    {
        if (h->direction != 1)
            return 1;
        *used = 0;
        *samples = 0;
        const int size = frameSize(data[0]);
        if (data[0] == 9 || size == 0 || size > available)
            return 0;
        decoded().push_back({data[0], std::vector<uint8_t>(data + 1, data + size)});
        for (int i = 0; i < 160; ++i)
            out[i] = int16_t(data[0] * 1000 + i);
        *used = size;
        *samples = 160;
        return 0;
    }
    static int query(CodecLibHandle*, int, int direction, CodecLibInfo* info, CodecLibOptions* options,
                     const uint8_t* data, int length, int16_t)
    {
        if (info == nullptr) {
            *options = CodecLibOptions{};
            return 0;
        }
        info->codecName = "EVRC";
        if (direction == 0) {
            info->input.frameBytes = 320;
            info->output.frameBytes = 23;
        } else {
            info->input.bytesPerFrame =
                data != nullptr && length > 0 ? (data[0] == 9 ? 1 : frameSize(data[0])) : 23;
            info->output.largestFrameBytes = 320;
        }
        return 0;
    }
    // Fills the table anew and puts the stand-in into slot 7.
    static bool install()
    {
        CodecMngInit(0);
        CodecLibModule m;
        m.open = open;
        m.close = close;
        m.encode = encode;
        m.decode = decode;
        m.query = query;
        encoded().clear();
        decoded().clear();
        return codecLibInstall(7, m);
    }
};

} // namespace vq::test
