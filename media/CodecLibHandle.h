#pragma once
// The codec library: a table of 36 speech-codec module slots behind one calling convention. A
// caller opens a handle on a slot in one direction (encoder or decoder), hands it PCM samples or
// coded bytes of any length and gets whole frames coded; what does not fill a frame stays in the
// handle, in front of the next call's input. Every function takes a trace level last and prints
// trace lines on standard output when it is above 3.
//
// Debian has none of the slots' coders, so the table starts empty: opening any slot answers -100
// until a module is installed with codecLibInstall.
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

constexpr int CODECLIB_SLOTS = 36;
constexpr int CODECLIB_ERR_NO_MODULE = -100;
constexpr int CODECLIB_ERR_NO_QUERY = -104;
constexpr int CODECLIB_ERR_NULL = -105;
constexpr int CODECLIB_ERR_ENCODE_OUTPUT = -110;
constexpr int CODECLIB_ERR_DECODE_OUTPUT = -210;
constexpr int CODECLIB_ERR_OUTPUT_FULL = -10;
// A module decode that used no bytes of a complete frame: the call ends and the bytes are dropped.
constexpr int CODECLIB_ERR_NO_PROGRESS = -220;

struct CodecLibHandle {
    void* state = nullptr;
    int slot = 0;
    int direction = 0; // 0 encoder, 1 decoder
    std::vector<uint8_t> carry; // input kept from the previous call
    int carrySize = 0;          // bytes
};

// One side (input or output) of a module's frame description.
struct CodecLibSide {
    int channels = 0;
    int bytesPerSecond = 0;
    int bytesPerFrame = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    int samplesPerFrame = 0;
    int frameMs = 0;
    int frameBytes = 0;
    int largestFrameBytes = 0;
};

struct CodecLibInfo {
    std::string codecName;
    int rateCount = 0;
    std::vector<std::string> rateNames;
    int formatCount = 0;
    std::vector<std::string> formatNames;
    std::string mimeType;
    int32_t further[3] = {0, 0, 0};
    CodecLibSide input;
    CodecLibSide output;
};

// 32 bytes of options, as the EVRC module reads them.
struct CodecLibOptions {
    int16_t ignored[4] = {-1, -1, 4, -1};
    int16_t smallestRate = 1;
    int16_t largestRate = 4;
    int32_t noiseSuppression = 1;
    int32_t postFilter = 1;
    uint8_t rest[12] = {};
};
static_assert(sizeof(CodecLibOptions) == 32);

// A module's seven entry points; any may be empty. All answer 0 for success.
struct CodecLibModule {
    int (*open)(CodecLibHandle* handle, int16_t trace) = nullptr;
    int (*close)(CodecLibHandle* handle, int16_t trace) = nullptr;
    int (*reset)(CodecLibHandle* handle, int16_t trace) = nullptr;
    // One frame of samples -> bytes at out, their count in *written.
    int (*encode)(CodecLibHandle* handle, const int16_t* frame, uint8_t* out, int* written,
                  CodecLibOptions* options, int16_t trace) = nullptr;
    // The frame at the head of data (available bytes) -> samples at out; bytes used and samples
    // written are reported.
    int (*decode)(CodecLibHandle* handle, const uint8_t* data, int available, int* used, int16_t* out,
                  int* samples, CodecLibOptions* options, int16_t trace) = nullptr;
    int (*setFrameType)(CodecLibHandle* handle, int rate, int16_t trace) = nullptr;
    // Without info: writes the default options. With info: fills it for the direction, sizing a
    // decoder's input frame from data when given.
    int (*query)(CodecLibHandle* handle, int slot, int direction, CodecLibInfo* info, CodecLibOptions* options,
                 const uint8_t* data, int length, int16_t trace) = nullptr;
};

// Clears every slot and marks the table filled (Debian provides none of the slots' coders).
void CodecMngInit(int16_t trace);
// Puts a module into a slot (filling the table first when needed); false for a slot outside 0
// to 35 or a reserved one (5, 8, 23, 24).
bool codecLibInstall(int slot, const CodecLibModule& module);

// 0 on success; -100 (handle freed, null stored) when the slot has no open entry or is no slot.
int codecLibOpen(CodecLibHandle** handle, int slot, int direction, int16_t trace);
int codecLibClose(CodecLibHandle* handle, int16_t trace);
int codecLibQuery(CodecLibHandle* handle, int slot, int direction, CodecLibInfo* info, CodecLibOptions* options,
                  int16_t trace);
// count: samples offered (0 flushes the carry-over padded with zeros); outSize: capacity in bytes
// on entry, bytes written on return.
int codecLibEncode(CodecLibHandle* handle, const int16_t* samples, int* count, uint8_t* out, int* outSize,
                   CodecLibOptions* options, int16_t trace);
// size: bytes offered (-1 resets the handle); outSize: capacity in samples on entry, samples
// written on return.
int codecLibDecode(CodecLibHandle* handle, const uint8_t* data, int* size, int16_t* out, int* outSize,
                   CodecLibOptions* options, int16_t trace);
void codecLib_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace vq
