#include "media/RTPRFC2833Data.h"

#include "framework/TransportStack.h"

namespace vq {

RTPRFC2833Data::RTPRFC2833Data(TransportStack* stack, const uint8_t* bytes, int length, BasicObject* list)
    : RTPData(stack, bytes, length, list)
{
}

bool RTPRFC2833Data::ParseEvent()
{
    if (GetBitPos() != 0 || GetRemaining() < 4) {
        event = end = volume = 0;
        duration = 0;
        return false;
    }
    event = static_cast<uint8_t>(ReadBits(8));
    end = static_cast<uint8_t>(ReadBits(1));
    ReadBits(1);
    volume = static_cast<uint8_t>(ReadBits(6));
    duration = ReadUInt16();
    return true;
}

void RTPRFC2833Data::BuildEvent(int eventValue, int endValue, int durationValue, int volumeValue)
{
    ParseHeader();
    SetPosition(RTP_HEADER_LENGTH, 0);
    WriteBits(static_cast<uint32_t>(eventValue), 8);
    WriteBits(static_cast<uint32_t>(endValue), 1);
    WriteBits(0, 1);
    WriteBits(static_cast<uint32_t>(volumeValue), 6);
    WriteUInt16(static_cast<uint16_t>(durationValue));
    ParseHeader();
    ParseEvent();
}

char RTPRFC2833Data::GetDigit() const
{
    if (event <= 9)
        return static_cast<char>('0' + event);
    if (event == 10)
        return '*';
    if (event == 11)
        return '#';
    if (event <= 15)
        return static_cast<char>('A' + event - 12);
    return static_cast<char>(event);
}

void RTPRFC2833Data::LogEvent()
{
    Log(LogStack(), "RTP RFC2833: dtmf:'%c' dur:%d end:%d", GetDigit(), duration, end);
}

} // namespace vq
