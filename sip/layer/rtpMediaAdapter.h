#pragma once
// The media binding of a real rtp layer: the sip layer's media lists turned into the plain
// records the rtp layer takes (rtpMediaLine, codecMediaOffer) and back.
#include "sip/layer/sipMediaBinding.h"

#include <string>
#include <vector>

namespace vq {

class rtp;
struct codecMediaOffer;
struct rtpMediaLine;

class rtpMediaAdapter : public sipMediaBinding {
public:
    explicit rtpMediaAdapter(rtp& layer) : layer(layer) {}

    std::string getMediaType() override;
    void enableCodecs(bool on) override;
    MediaDescription* buildSessionDescription(const std::vector<protocol*>& rtpLayers, bool& sameAddress) override;
    bool newMedia(const mediaStart& start) override;
    void endMedia(const std::string& localAddress, const std::string& localPort, const std::string& remoteAddress,
                  const std::string& remotePort, const std::string& session) override;
    bool linkStreams(MediaDescription* first, const std::string& firstSession, MediaDescription* second,
                     const std::string& secondSession) override;
    void clearStreamBuffer() override;

    // A media list (its last element, null when empty) from the codecs' offers, in their order.
    static MediaDescription* describe(const std::vector<codecMediaOffer>& offers);
    // The rtpmap text of an offer ("pcmu/8000"); empty for a codec the table does not know.
    static std::string encodingOf(const codecMediaOffer& offer);
    // Every element of the list the element belongs to, first to last.
    static std::vector<rtpMediaLine> linesOf(MediaDescription* list);

private:
    rtp& layer;
};

} // namespace vq
