#pragma once
// What the rtp layer exchanges with the layers that start its calls and with the media tools
// above it. The sip layer lives above media, so these records and interfaces are declared here:
// the sip layer converts its media descriptions into rtpMediaLine lists and back, and implements
// rtpLayerOwner; the player, text-to-speech and audio layers implement the hooks they serve.
#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class protocol;
class rtp;

// One element of a call's media-description list as the rtp layer reads and writes it.
struct rtpMediaLine {
    // The rtpmap text, a codec name, "/" and the clock rate ("PCMU/8000").
    std::string encodingName;
    std::string address;
    int port = 0;
    bool hold = false;
    // The leg was agreed receive-only (we answered or offered a=recvonly, or the peer sends
    // only): it receives and sends nothing, while the entry's other legs go on sending.
    bool receiveOnly = false;
    // Written by rtp::newMedia: the codec's answer fmtp.
    std::string fmtp;
    // Of a remote line: the bit rate its b=TIAS or b=AS allows the media (bit/s, 0: no limit).
    int bandwidth = 0;
    // Agreed in plain RTP (the peer offered or answered no secure profile and no key): with every
    // line plain the leg is not protected, whatever "Negotiate_SRTP" says.
    bool plain = false;
};

// The layer that owns a set of rtp layers (the sip layer): the list rtp::findPeerRtp walks.
class rtpLayerOwner {
public:
    virtual ~rtpLayerOwner() = default;
    virtual std::vector<rtp*> getRtpLayers() = 0;
};

// A media tool above an rtp layer that starts and stops with the call's media (a player answers
// with its play, a text-to-speech layer with its speech, a capture replay with its replay).
class rtpMediaListener {
public:
    virtual ~rtpMediaListener() = default;
    virtual void onMediaState(protocol* rtpLayer, bool started) = 0;
};

// An audio layer above an rtp layer: sends PCM down into it and plays PCM locally.
class rtpAudioOutput {
public:
    virtual ~rtpAudioOutput() = default;
    // 16-bit mono PCM written down into the rtp layer below.
    virtual bool sendAudio(const uint8_t* bytes, int length) = 0;
    // Plays samples on the local device for the call leg.
    virtual bool playStream(const int16_t* samples, int count, const std::string& peer, bool end) = 0;
    virtual int32_t getSamplingRate() = 0;
};

} // namespace vq
