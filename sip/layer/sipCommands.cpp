// The sip layer's query commands: message replacements, the one-word form that scripts send and
// its split into words, the held-message commands and the dialog commands. Every command that
// acts on a dialog resolves its handle and does its work under the endpoint's processing lock,
// so neither the removal pass nor a received BYE frees the dialog in between.
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "sip/stack/SipConnection.h"

#include <cstdio>
#include <cstring>

namespace vq {

namespace {

// The names sought in a one-word command, in this order, with how many more words the argument
// is cut into.
struct splitName {
    const char* name;
    int extraCuts;
};

const splitName splitNames[] = {
    {"Bye", 0},           {"Pass_Message", 0},     {"Get_Msg", 0},        {"Msg_Response_Code", 0},
    {"Msg_Header_Count", 0}, {"Get_Header_Info", 1}, {"Get_Header_Value", 1}, {"Remove_Header", 1},
    {"Set_Header_Value", 2}, {"Insert_Header", 2},   {"Msg_Body_Count", 0}, {"Get_Body_Type", 1},
    {"Get_Body_Value", 1},   {"Set_Body_Value", 2},  {"Msg_Request_Method", 0}, {"Msg_Protocol", 0},
    {"Is_Msg_Response", 0},  {"Msg_Url", 0},         {"Is_Msg_Request", 0}, {"Msg_Response_Info", 0},
    {"Send_Message", 0},     {"OnHold", 0},          {"Restore_Media", 0},  {"Media_Update", 0},
    {"Terminate", 0},        {"Options", 0},         {"Info", 0},           {"Answer_Call", 0},
    {"Invite", 0},           {"Reconfig", 0},        {"Message", 0},
};

std::string handleText(uint32_t handle, bool upper)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", handle);
    return text;
}

} // namespace

std::vector<std::string> sip::splitCommand(const std::string& word)
{
    for (const splitName& s : splitNames) {
        const size_t at = word.find(s.name);
        if (at == std::string::npos)
            continue;
        const size_t end = at + std::strlen(s.name);
        std::vector<std::string> out{word.substr(0, end)};
        out.push_back(end < word.size() ? word.substr(end + 1) : std::string());
        for (int cut = 0; cut < s.extraCuts; ++cut) {
            std::string& last = out.back();
            const size_t blank = last.find(' ');
            if (blank == std::string::npos)
                break;
            std::string rest = last.substr(blank + 1);
            last.resize(blank);
            out.push_back(std::move(rest));
        }
        return out;
    }
    return {word};
}

bool sip::query(const std::vector<std::string>& given, std::string& result)
{
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep || given.empty())
        return protocol::query(given, result);
    std::vector<std::string> words = given;
    const std::string& w0 = words[0];

    if (w0.find("UpdateSdp") != std::string::npos) {
        // The media list comes from the attached rtp layers once they build one; the endpoint
        // keeps its list until then.
        result = "ok";
        return true;
    }

    if (words.size() == 1) {
        const bool unset = w0.find("Unset_Message_Replacement") != std::string::npos;
        const size_t blank = w0.find(' ');
        if ((unset || w0.find("Set_Message_Replacement") != std::string::npos) && blank != std::string::npos) {
            MessageReplacement rule;
            if (MessageReplacement::parse(w0.substr(blank + 1), rule)) {
                if (unset)
                    ep->RemoveReplacement(rule);
                else
                    ep->AddReplacement(rule);
                result = "ok";
                return true;
            }
        }
        words = splitCommand(w0);
    }

    // A handle may be given as the text of a call_established event.
    if (words.size() > 1 && words[1].find("call_established") != std::string::npos) {
        const std::string rest = words[1].size() > 17 ? words[1].substr(17) : std::string();
        if (rest.find(' ') != std::string::npos)
            words[1] = rest;
    }
    const std::string& command = words[0];

    // ---- held messages
    if (words.size() >= 2 && command.find("Get_Msg") != std::string::npos) {
        const uint32_t m = localSipEndPoint::ReadHandle(words[1]);
        if (!ep->IsHeld(m))
            return false;
        const std::string text = ep->GetHeldText(m);
        static const char digits[] = "0123456789ABCDEF";
        result.clear();
        result.reserve(text.size() * 2);
        for (unsigned char c : text) {
            result += digits[c >> 4];
            result += digits[c & 15];
        }
        return true;
    }

    // ---- dialog commands
    if (command == "Bye" && words.size() >= 2) {
        ep->LockProcessing(-1);
        SipConnection* dialog = ep->FindSession(words[1]);
        const uint32_t handle = dialog ? dialog->GetHandle() : 0;
        if (dialog) {
            log(7, "%s: prebye", "sip::query");
            dialog->GenerateBye();
            log(7, "%s: postbye", "sip::query");
        }
        ep->UnlockProcessing();
        if (!handle)
            return false;
        result = getMessageMode() ? handleText(getLastHeldOutgoing(), false)
                                  : "terminating " + handleText(handle, true);
        return true;
    }
    return protocol::query(words, result);
}

} // namespace vq
