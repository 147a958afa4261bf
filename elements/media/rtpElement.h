#pragma once
// The element of an agent "rtp" layer (type key "rtp"): one audio or video media interface on a
// udp (or dtls) element, with the codecs it offers in the order they were assigned and one
// configuration entry for every codec the system can configure. Apply creates the layer, then
// each assigned codec, then pushes the settings of those codecs; scripts add and remove codecs
// while it runs; the stop fetches the encoded-data files the codecs saved.
#include "elements/elementActions.h"
#include "elements/networkElement.h"
#include "elements/telephonyRequests.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class rtpElement : public networkElement, public codecListOwner, public codecListIf {
public:
    // The codec configuration entries (elements/media/codecConfig.h).
    class codecConfig;
    class speechCodec;
    class videoCodec;
    class g711uCodec;
    class g711aCodec;
    class amrCodec;
    class amrWbCodec;
    class evsCodec;
    class evrcCodec;
    class g718Codec;
    class g722Codec;
    class g7221Codec;
    class g7231Codec;
    class g726Codec;
    class g728Codec;
    class g729Codec;
    class gsmFrCodec;
    class gsmEfrCodec;
    class speexCodec;
    class ilbcCodec;
    class isacCodec;
    class lpcCodec;
    class lpc10Codec;
    class aacCodec;
    class mpaCodec;
    class opusCodec;
    class rtaCodec;
    class silkCodec;
    class h261Codec;
    class h263Codec;
    class h264Codec;
    class h265Codec;
    class MPVCodec;
    class MP4VCodec;
    class theoraCodec;
    class VP8Codec;

    // Entries by codec name, byte-wise order.
    using codecConfigMap = std::map<std::string, std::shared_ptr<codecConfig>>;

    // Media type 0 audio, 1 video.
    rtpElement(clientIf* client, const std::string& name, int32_t mediaType = 0);
    ~rtpElement() override;

    static std::string typeKey() { return "rtp"; }

    std::string getDisplayName() override;
    bool getLinkedElements(std::vector<std::string>& names) override;
    // The codec names of the media type not yet assigned (what the "Add " row offers).
    bool getChoices(const std::string& name, std::vector<std::string>& choices) override;
    // The names of the media type whose presence in the codec list equals `assigned`; false
    // (nothing) for a media type other than audio and video.
    bool getChoices(const std::string& name, std::vector<std::string>& choices, bool assigned);
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // "new/" quoted name, quoted parent (or none), rtp, the media type word and the flags:
    // 1 secure, 2 alone on a udp element that carries other than one layer.
    std::string buildNewCommand() override;
    // False with "no codecs have been assigned" for an empty codec list.
    bool validate(std::string& error) override;
    // Creates the assigned codecs on the agent, then pushes their settings.
    bool makeAdditional(std::string& error, replyCallback callback) override;
    // Phase 5: Open_Media, then every setting of each assigned codec and its activation.
    void pushSettings(int phase, replyCallback callback) override;
    // Fetches the encoded-data files of the codecs that saved them, then the base stop.
    bool stop(replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
    // The element's lines, "-/-/-/-/-", then "codec:<name>" and the lines of every entry.
    bool saveParameters(std::string& text) override;
    bool loadParameters(const std::string& text, std::vector<std::string>* refused = nullptr) override;
    networkElement* getCodecObject(const std::string& name) override;

    // codecListOwner
    std::vector<std::string>& getCodecList() override { return codecs; }
    // codecListIf: the codec added or removed on the agent's layer; the list changes only when
    // the agent agreed.
    bool addCodec(const std::string& codec, int noWait) override;
    bool removeCodec(const std::string& codec, int noWait) override;

    bool hasCodec(const std::string& name) const;
    bool isVideo() const { return mediaType == 1; }
    int32_t getMediaType() const { return mediaType; }
    bool isOpenMedia() const { return openMedia; }
    // The entry of that codec name; null when there is none.
    std::shared_ptr<codecConfig> findCodecConfig(const std::string& name) const;
    const codecConfigMap& getCodecMap() const { return codecMap; }
    static std::string mediaTypeText(int32_t mediaType);

protected:
    // For the secure variant, which is another type key on the same layer.
    rtpElement(const std::string& typeKeyText, clientIf* client, const std::string& name, int32_t mediaType);
    // The flags word of the "new" command.
    int32_t newCommandFlags();
    // The "new" command up to the flags word: "new/" name parent "rtp" media type.
    std::string newCommandHead();
    // Phase 5 of this class only (makeAdditional runs it directly).
    void pushCodecSettings(replyCallback callback);

    bool openMedia = true;
    bool secure = false;
    int32_t mediaType = 0;
    std::vector<std::string> codecs;
    codecConfigMap codecMap;

private:
    void build(int32_t type);
    template <class T>
    void registerCodecConfig();
    bool changeCodec(const std::string& word, const std::string& codec, bool add);
};

} // namespace vq
