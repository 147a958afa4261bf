#pragma once
// What the sip layer needs of each rtp layer attached to it. The rtp layer implements this
// interface beside its protocol base; the sip layer reaches it with a dynamic_cast of the
// attached layer and skips a layer that does not implement it.
#include <string>
#include <vector>

namespace vq {

class MediaDescription;
class protocol;

class sipMediaBinding {
public:
    virtual ~sipMediaBinding() = default;

    // "audio" or "video".
    virtual std::string getMediaType() = 0;
    // Switches every codec entry that has no negotiated stream on or off.
    virtual void enableCodecs(bool on) = 0;
    // The local media list of all the given rtp layers (the caller owns it; null when none
    // can be built). Clears sameAddress when the layers lie on different addresses.
    virtual MediaDescription* buildSessionDescription(const std::vector<protocol*>& rtpLayers, bool& sameAddress) = 0;
    // Starts a call leg's media. The lists stay the caller's; codecNames and payloadTypes hold
    // every local entry in list order, remoteFmtp the fmtp text found for each remote entry;
    // session is the dialog's handle in lower case.
    struct mediaStart {
        MediaDescription* local = nullptr;
        MediaDescription* remote = nullptr;
        std::string crypto;
        bool outgoing = false;
        std::string localAddress, localPort, remoteAddress, remotePort;
        std::vector<std::string> codecNames;
        std::vector<int> payloadTypes;
        std::vector<std::string> remoteFmtp;
        std::string session;
        // The stream was agreed receive-only for the local side (we answered or offered
        // a=recvonly, or the peer sends only): the leg receives and sends nothing.
        bool receiveOnly = false;
    };
    virtual bool newMedia(const mediaStart& start) = 0;
    // Ends the streams of a call leg.
    virtual void endMedia(const std::string& localAddress, const std::string& localPort,
                          const std::string& remoteAddress, const std::string& remotePort,
                          const std::string& session) = 0;
    // Links the stream of the call leg firstSession (a dialog's handle in lower case) on an entry
    // of first with the one of secondSession on an entry of second, so that what one leg
    // receives is sent on the other.
    virtual bool linkStreams(MediaDescription* first, const std::string& firstSession, MediaDescription* second,
                             const std::string& secondSession) = 0;
    // Empties the layer's media buffer before a call leg starts.
    virtual void clearStreamBuffer() = 0;
};

} // namespace vq
