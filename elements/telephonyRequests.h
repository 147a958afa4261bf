#pragma once
// What the script functions need of the SIP and RTP element classes: a SIP request sent
// through the element, and codecs added to or removed from an rtp element's list. The element
// classes implement these beside networkElement; the script functions reach them by casting
// the element they resolved.
#include <string>

namespace vq {

class sipRequestIf {
public:
    virtual ~sipRequestIf() = default;
    // Sends the request word with its texts (empty ones are left out) as one action query; the
    // result is the dialog's session text (lower case; "/" and the message id in message mode).
    // False when the reply is empty or has another form.
    virtual bool sendSipRequest(std::string& result, const std::string& request, const std::string& first,
                                const std::string& second, const std::string& third, const std::string& fourth,
                                const std::string& fifth, int flag) = 0;
};

class codecListIf {
public:
    virtual ~codecListIf() = default;
    // Adds (removes) the named codec on the agent's rtp layer; true when the agent agreed.
    virtual bool addCodec(const std::string& codec, int number) = 0;
    virtual bool removeCodec(const std::string& codec, int number) = 0;
};

} // namespace vq
