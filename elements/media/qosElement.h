#pragma once
// The voice-quality element (type key "qos"): a recorder layer reduced to scoring. It hides the
// recording parameters and actions and adds the scoring rate, algorithm and time limit. On the
// agent it is a "recorder" layer.
#include "elements/media/recorderElement.h"

#include <cstdint>
#include <string>

namespace vq {

class qosElement : public recorderElement {
public:
    qosElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "qos"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // No file to record: nothing to check.
    bool validate(std::string& error) override;
    // Phase 5: QoS_Rate, QoS_Algorithm, QoS_Time_Limit, then the recorder's settings.
    void pushSettings(int phase, replyCallback callback) override;

private:
    int32_t algorithm = 0;
    int32_t rate = 8000;
    int32_t timeLimit = 15;
};

} // namespace vq
