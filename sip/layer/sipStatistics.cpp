// The sip layer's statistics: the last established call and the call set-up times, per dialog
// or as the endpoint last measured them.
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "sip/stack/SipConnection.h"

namespace vq {

namespace {

// The index of a time statistic as the dialogs keep them, or -1.
int timeIndex(const std::string& name)
{
    static const char* const names[] = {"Time_To_100", "Time_To_18X", "Time_To_200", "Time_To_BYE", "Time_To_ACK"};
    for (int i = 0; i < 5; ++i)
        if (name == names[i])
            return i;
    return -1;
}

} // namespace

bool sip::getStats(std::string& result, const std::string& statName)
{
    if (statName == "Last_Session") {
        result = "s:" + getLastSession();
        return true;
    }
    if (protocol::getStats(result, statName)) {
        if (statName.empty())
            result += "\nLast_Session\nTime_To_ACK\nTime_To_BYE\nTime_To_100\nTime_To_18X\nTime_To_200";
        return true;
    }
    std::string name = statName, session;
    if (const size_t plus = name.find('+'); plus != std::string::npos) {
        session = name.substr(plus + 1);
        name.resize(plus);
    }
    const int which = timeIndex(name);
    if (which < 0)
        return false;
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return false;
    // The dialog is read under the processing lock, so a removal cannot free it meanwhile.
    int value = ep->GetLastStatistic(which);
    if (!session.empty()) {
        ep->LockProcessing(-1);
        if (SipConnection* dialog = ep->FindSession(session))
            value = dialog->GetTimeTo(which);
        ep->UnlockProcessing();
    }
    result = std::to_string(uint32_t(value));
    return true;
}

} // namespace vq
