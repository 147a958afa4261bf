#pragma once
// A receiver of RFC 2190 packets: it puts them back in sequence in a 64-entry table, joins the
// packets of each run that begins at a start code (a byte split between two packets taken
// once), decodes the runs GOB by GOB through the picture decoder front end and marks the blocks
// of every GOB received in the age table.
#include "media/Decoder.h"

#include <cstdint>
#include <vector>

namespace vq {

struct h263decState;

constexpr int H263DECODER_ENTRIES = 64;
constexpr int H263DECODER_ENTRY_BYTES = 2000;

class H263Decoder : public Decoder {
public:
    explicit H263Decoder(int argument = 0);
    ~H263Decoder() override;
    // Over the current 4:2:0 picture; nothing without one.
    void ColourHistogram(uint32_t* counters) const override;
    std::string InfoText() const override { return "[q=42]"; }
    void Redraw() override;
    // One RFC 2190 payload (header first). A packet whose data exceed 2000 bytes or that is
    // shorter than its header is refused (false).
    virtual bool OnPacket(const uint8_t* data, int length, bool marker, uint16_t sequence);
    // Hands the packet to OnPacket; true.
    bool ReceivePacket(const uint8_t* data, int length, int ignored, bool marker, uint16_t sequence);
    void KeepDisplayedPicture() { displayed = picture; }

    int GetSourceFormat() const { return sourceFormat; }
    // The current picture (planar 4:2:0 of the decoder's size), null before the first one.
    const uint8_t* GetPicture() const { return picture; }
    const uint8_t* GetDisplayedPicture() const { return displayed; }
    int GetPicturesDecoded() const;
    const h263decState* GetState() const { return state; }

private:
    struct entry {
        bool filled = false;
        uint16_t sequence = 0;
        bool marker = false;
        int f = 0, sbit = 0, ebit = 0, src = 0;
        int length = 0;
        uint8_t data[H263DECODER_ENTRY_BYTES];
    };
    // Joins the next ready run into the join buffer; false when none is ready.
    bool NextRun(bool* marker);
    static bool BeginsWithStart(const entry& e);

    h263decState* state = nullptr;
    int sourceFormat = 0;
    const uint8_t* picture = nullptr;
    const uint8_t* displayed = nullptr;
    int pictureSize = 0;
    std::vector<entry> table;
    std::vector<uint8_t> join;
    int joined = 0;
    bool anySequence = false;
    uint16_t newest = 0;
};

} // namespace vq
