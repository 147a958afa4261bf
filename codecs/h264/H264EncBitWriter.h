#pragma once
// The encoder's bit writer, the conversion of a finished slice into a NAL unit (trailing bits,
// emulation prevention, start code, headroom) and the parameter sets and slice headers.
#include "codecs/h264/H264EncoderState.h"

#include <cstdint>

namespace vq {

constexpr size_t kH264EncWriterBytes = 65536;

bool writerAllocate(EncoderBitWriter& w);
void writerFree(EncoderBitWriter& w);
void writerReset(EncoderBitWriter& w);

// Appends the n low bits of value (n 1..32), most significant first.
void putBits(EncoderBitWriter& w, uint32_t value, uint32_t n);
uint32_t bitLength(uint32_t v);
void putUe(EncoderBitWriter& w, uint32_t v);
void putSe(EncoderBitWriter& w, int32_t v);

// Copies an RBSP (header byte included) into out with emulation-prevention bytes; returns the
// bytes written. out must hold 1.5 x size bytes.
size_t insertEmulationPrevention(const uint8_t* rbsp, size_t size, uint8_t* out);

void openSlice(H264EncoderState& e, int32_t row, int32_t column, int32_t qp, int32_t coder);
// Finishes the coder's RBSP and appends it as a NAL unit to the coder's list; false when a
// buffer could not be had (the unit is then missing).
bool closeSlice(H264EncoderState& e, int32_t coder);

int32_t findOrAddSps(H264EncoderState& e);
int32_t findOrAddPps(H264EncoderState& e);
bool writeSps(H264EncoderState& e, int32_t id);
bool writePps(H264EncoderState& e, int32_t id);

// An empty list node (null when memory runs out); nodes are freed only by freeNalList.
H264NalUnitNode* newNalNode();
// Frees every node of the list with its buffer.
void freeNalList(H264NalUnitNode* head);

} // namespace vq
