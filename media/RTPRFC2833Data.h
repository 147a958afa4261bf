#pragma once
// An RTP packet that also reads and writes the telephone-event payload of RFC 2833: event (8
// bits), end bit, reserved bit (written 0, ignored on reading), volume (6 bits), duration (16
// bits), four octets behind the fixed header.
#include "media/RTPData.h"

namespace vq {

class RTPRFC2833Data : public RTPData {
public:
    // As RTPData; the event fields are read only on request (ParseEvent).
    RTPRFC2833Data(TransportStack* stack, const uint8_t* bytes, int length, BasicObject* list);

    // Reads the event fields at the read position (octet 12 after ParseHeader). False, with the
    // fields cleared, when fewer than four octets of the packet remain there.
    bool ParseEvent();
    // Behind a header built with an empty payload: writes the four event octets, then parses
    // header and event again.
    void BuildEvent(int event, int end, int duration, int volume);

    // 0-9 give '0' to '9', 10 '*', 11 '#', 12-15 'A' to 'D'; any other event its own code.
    char GetDigit() const;
    int GetEvent() const { return event; }
    int GetEnd() const { return end; }
    int GetDuration() const { return duration; }
    int GetVolume() const { return volume; }

    // At the owning stack's debug level 2: digit, duration and end flag as one line.
    void LogEvent();

private:
    uint8_t event = 0;
    uint8_t end = 0;
    uint16_t duration = 0;
    uint8_t volume = 0;
};

} // namespace vq
