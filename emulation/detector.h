#pragma once
// The tone detector layer (type "detector"): watches 16-bit linear audio at 8000 Hz that climbs
// a media stack and reports DTMF digits, single tones and digit sequences as layer events. Each
// packet is one analysis block: every single tone of the list is measured with the Goertzel
// filter, and a digit is recognised when both of its tones appear (or vanish) in the same block.
// Key presses that the layer below passes as event texts ("s:" or "e:" and the digit) are
// reported the same way. The packets end here unless "Three_Way" is on; audio sent down passes.
//
// Queries ("add", "remove", "seq", "clear") and the packet analysis are serialised by the
// layer's lock.
#include "core/protocol.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class detector : public protocol {
public:
    static constexpr int single = 1;
    static constexpr int dtmf = 2;
    static constexpr double threshold = 300.0;

    struct symbol {
        int32_t kind = single;
        bool on = false;
        bool hidden = false;       // tracked but never reported (the DTMF component tones)
        uint32_t value = 0;        // single: frequency in Hz; dtmf: the digit in the low byte
        double s1 = 0, s2 = 0;     // Goertzel state of the current block
        double coefficient = 0;    // single: 2 cos(2 pi f / rate)
        double power = 0;          // single: power of the last block

        bool sameAs(int32_t otherKind, uint32_t otherValue) const;
    };
    struct seq {
        std::vector<symbol> elements;   // kind and value only
        uint32_t position = 0;
        std::string name;
    };

    detector();

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;
    // The event texts of the changed symbols, in order, appended to `texts`; they are raised
    // once the lock is released, so an event action may run any query of the layer.
    virtual void processEvents(const std::vector<symbol*>& changed, std::vector<std::string>& texts);
    virtual void reportEvent(symbol& changed, std::vector<std::string>& texts);

    // One block of audio (or an event text from below): true when a symbol changed.
    bool analyse(const std::string& eventText, const uint8_t* data, int length);
    // The keypad digit of two frequencies in either order; 0 when they make none.
    static char keypadDigit(uint32_t a, uint32_t b);
    // The elements and name of a sequence text ("e1,e2,...,name").
    static seq parseSequence(int kind, const std::string& text);

    void addSymbol(const symbol& s);
    bool removeSymbol(int32_t kind, uint32_t value);
    std::string listSymbols();

private:
    bool analyseLocked(const std::string& eventText, const uint8_t* data, int length, std::vector<std::string>& texts);
    void matchSequences(const symbol& stopped, std::vector<std::string>& texts);

    std::recursive_mutex lock;   // an event action may run a query of the layer on its thread
    int32_t rate = 8000;
    std::list<symbol> symbols;
    std::vector<seq> sequences;
    // Working state of one analysis (under the lock), kept to spare allocations per packet.
    std::vector<symbol*> tones;
    std::vector<double> coefficients, first, second;
};

} // namespace vq
