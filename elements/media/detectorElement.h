#pragma once
// The element of an agent "detector" layer (type key "detector"): detects DTMF digits and single
// tones in the media that flows through it and raises an event when a configured sequence of them
// was seen. The element keeps the sequences as text and installs them with Apply_Sequences; the
// script functions install single sequences through addDtmfSequence and addToneSequence.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class detectorElement : public networkElement {
public:
    detectorElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "detector"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Apply_Sequences while either sequence text is set; nothing else, not even the common actions.
    bool isActionAvailable(const queryParam& action) override;
    // "start|stop dtmf|single <detail>" runs the matching hook; any other text answers false.
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;
    // The layer answers "clear", "remove" and "add" as queries: they are no settings to show.
    void onRuntimeParameters(std::vector<runtimeParameter>& parameters) override;

    // Installs one sequence: the query words "seq", the kind and the comma list ending with the
    // event name. True when the layer answered.
    bool addDtmfSequence(const std::vector<std::string>& digits, const std::string& eventName);
    bool addToneSequence(const std::vector<int32_t>& frequencies, const std::string& eventName);
    // Installs every word of both sequence texts ("e1,e2,...,event"); true.
    bool applySequences();

    // Hooks for the detections the layer reports; each prints one line.
    virtual bool onDtmfStart(const std::string& detail);
    virtual bool onDtmfStop(const std::string& detail);
    virtual bool onToneStart(const std::string& detail);
    virtual bool onToneStop(const std::string& detail);

private:
    bool sendSequence(const char* kind, const std::string& list);

    std::string dtmfSequences;
    std::string toneSequences;
};

} // namespace vq
