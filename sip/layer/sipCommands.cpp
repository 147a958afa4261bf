// The sip layer's query commands: message replacements, the one-word form that scripts send and
// its split into words, the held-message commands and the dialog commands. Every command that
// acts on a dialog resolves its handle and does its work under the endpoint's processing lock,
// so neither the removal pass nor a received BYE frees the dialog in between.
#include "framework/Lock.h"
#include "sip/layer/localSipConnection.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/XPTransaction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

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

bool holdsLineEnd(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The index in the line list of header line n (start lines skipped), or -1.
int headerIndex(XPTransaction* t, int n)
{
    if (n < 0)
        return -1;
    const auto& lines = t->GetLines();
    for (size_t i = 0; i < lines.size(); ++i) {
        const int kind = lines[i]->GetKind();
        if (kind == XP_REQUEST || kind == XP_REPLY)
            continue;
        if (n-- == 0)
            return int(i);
    }
    return -1;
}

int headerCount(XPTransaction* t)
{
    int n = 0;
    for (const auto& line : t->GetLines())
        n += line->GetKind() != XP_REQUEST && line->GetKind() != XP_REPLY;
    return n;
}

const XPLine* startLine(XPTransaction* t, int kind)
{
    for (const auto& line : t->GetLines())
        if (line->GetKind() == kind)
            return line.get();
    return nullptr;
}

// What one held-message command does with its message: true with the result, false when its
// item does not exist (the command then goes on).
bool heldCommand(const std::string& command, const std::vector<std::string>& words, XPTransaction* t,
                 std::string& result)
{
    const int n = words.size() > 2 ? std::atoi(words[2].c_str()) : 0;
    const std::string v = words.size() > 3 ? words[3] : std::string();
    auto& lines = t->GetLines();
    if (command == "Msg_Response_Code") {
        result = std::to_string(t->GetReplyCode());
        return true;
    }
    if (command == "Msg_Header_Count") {
        const int count = headerCount(t);
        result = count ? std::to_string(count) : std::string();
        return true;
    }
    if (command == "Get_Header_Info" || command == "Remove_Header" || command == "Get_Header_Value" ||
        command == "Set_Header_Value" || command == "Insert_Header") {
        const int i = headerIndex(t, n);
        if (i < 0)
            return false;
        if (command == "Get_Header_Info") {
            result = lines[size_t(i)]->GetName();
        } else if (command == "Get_Header_Value") {
            result = lines[size_t(i)]->GetValue();
        } else if (command == "Remove_Header") {
            lines.erase(lines.begin() + i);
            result = "ok";
        } else if (command == "Set_Header_Value") {
            // A value that would not fit a line or would add lines is refused, never cut.
            const std::string text = lines[size_t(i)]->GetName() + ": " + v;
            if (holdsLineEnd(v) || text.size() > XP_TEXT_MAX)
                return false;
            lines[size_t(i)] = std::make_unique<XPLine>(t, text);
            result = lines[size_t(i)]->GetValue();
        } else {
            if (holdsLineEnd(v) || v.size() > XP_TEXT_MAX)
                return false;
            lines.insert(lines.begin() + i + 1, std::make_unique<XPLine>(t, v));
            result = v;
        }
        return true;
    }
    XPContent& content = t->GetContent();
    if (command == "Msg_Body_Count") {
        if (content.GetCount() == 0)
            return false;
        result = std::to_string(content.GetCount());
        return true;
    }
    if (command == "Get_Body_Type" || command == "Get_Body_Value" || command == "Set_Body_Value") {
        if (n < 0 || n >= content.GetCount())
            return false;
        if (command == "Get_Body_Type") {
            result = content.GetType(n);
        } else if (command == "Get_Body_Value") {
            result = content.GetBody(n);
        } else {
            // The parts are stored again with part n changed; a text the part cannot hold
            // (empty, or over its capacity) is refused.
            if (v.empty() || v.size() > XP_BODY_MAX)
                return false;
            std::vector<std::pair<std::string, std::string>> parts;
            for (int i = 0; i < content.GetCount(); ++i)
                parts.emplace_back(i == n ? v : std::string(content.GetBody(i)), content.GetType(i));
            content.Clear();
            for (const auto& [body, type] : parts)
                content.AddPart(body, type);
            result = content.GetBody(n);
        }
        return true;
    }
    const XPLine* request = startLine(t, XP_REQUEST);
    const XPLine* reply = startLine(t, XP_REPLY);
    if (command == "Msg_Request_Method" || command == "Msg_Url") {
        if (!request)
            return false;
        result = command == "Msg_Url" ? request->GetUri() : request->GetMethod();
        return true;
    }
    if (command == "Msg_Protocol") {
        if (!request && !reply)
            return false;
        result = (request ? request : reply)->GetVersion();
        return true;
    }
    if (command == "Msg_Response_Info") {
        if (!reply)
            return false;
        result = reply->GetReason();
        return true;
    }
    if (command == "Is_Msg_Request") {
        result = request && !request->GetMethod().empty() ? "true" : "false";
        return true;
    }
    if (command == "Is_Msg_Response") {
        result = t->GetReplyCode() > 0 ? "true" : "false";
        return true;
    }
    return false;
}

// The held-message commands, in the order they are tried.
const char* const heldNames[] = {"Send_Message",      "Get_Msg",          "Msg_Response_Code", "Msg_Header_Count",
                                 "Get_Header_Info",   "Remove_Header",    "Get_Header_Value",  "Set_Header_Value",
                                 "Insert_Header",     "Msg_Body_Count",   "Get_Body_Type",     "Get_Body_Value",
                                 "Set_Body_Value",    "Msg_Request_Method", "Msg_Protocol",    "Msg_Response_Info",
                                 "Msg_Url",           "Is_Msg_Request",   "Is_Msg_Response",   "Pass_Message"};

// The endpoint's processing lock for one scope (re-entrant). Taken before the layer lock, as the
// endpoint's own threads take them when they send.
class processingHold {
public:
    explicit processingHold(localSipEndPoint& e) : ep(e) { ep.LockProcessing(-1); }
    ~processingHold() { release(); }
    processingHold(const processingHold&) = delete;
    processingHold& operator=(const processingHold&) = delete;
    void release()
    {
        if (held)
            ep.UnlockProcessing();
        held = false;
    }

private:
    localSipEndPoint& ep;
    bool held = true;
};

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

bool sip::dialogCommand(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result,
                        bool& handled)
{
    const std::string& command = words[0];
    const size_t n = words.size();
    auto word = [&](size_t i) { return i < n ? words[i] : std::string(); };
    handled = true;

    if (command == "Invite") {
        if (n == 2 && words[1].find_first_of(".:") == std::string::npos) {
            // A live dialog is offered its current media again.
            processingHold hold(ep);
            if (SipConnection* dialog = ep.FindSession(words[1])) {
                dialog->GenerateInvite(nullptr, nullptr);
                result = "reinvite " + handleText(dialog->GetHandle(), true) + " 0";
                return true;
            }
        }
        return invite(ep, words, result);
    }
    if (command == "Subscribe") {
        if (n < 4) {
            handled = false;
            return false;
        }
        const std::string proxy = word(4), realm = word(5);
        processingHold hold(ep);
        SipConnection* dialog =
            ep.GenerateInvite(words[1].c_str(), n > 4 ? proxy.c_str() : nullptr, n > 5 ? realm.c_str() : nullptr, 0,
                              false, nullptr, 1, words[2].c_str(), words[3].c_str());
        if (!dialog)
            return false;
        result = "subscribing " + handleText(dialog->GetHandle(), true) + " (" + words[1] + ")";
        return true;
    }

    if (command == "Publish") {
        if (n < 4) {
            handled = false;
            return false;
        }
        const std::string proxy = word(4), realm = word(5);
        processingHold hold(ep);
        SipConnection* dialog =
            ep.GenerateInvite(words[1].c_str(), n > 4 ? proxy.c_str() : nullptr, n > 5 ? realm.c_str() : nullptr, 0,
                              false, nullptr, 4, words[2].c_str(), words[3].c_str());
        if (!dialog)
            return false;
        dialog->GeneratePublish(words[3].c_str(), words[2].c_str());
        result = "publish " + handleText(dialog->GetHandle(), true) + " (" + words[1] + ")";
        return true;
    }
    if (command == "Register")
        return registerAt(ep, words, result);

    // The commands on one dialog: resolved and carried out under the processing lock.
    static const char* const onDialog[] = {"Reconfig",    "Refer",       "Bye",     "OnHold",
                                           "Restore_Media", "Cancel",    "Terminate", "Options",
                                           "Media_Update", "Answer_Call", "Reject_Call", "Cancel_Registration",
                                           "Info",        "Message"};
    bool known = false;
    for (const char* name : onDialog)
        known = known || command == name;
    if (!known || (command == "Reconfig" && (n != 2 || words[1].find_first_of(".:") != std::string::npos)) ||
        (command == "OnHold" && localSipEndPoint::ReadHandle(words[1]) == 0)) {
        handled = false;
        return false;
    }
    // Answering from the stored 180 needs the table lock too: it is taken before the processing
    // lock, in the order of the endpoint's receive path, which holds the table lock while it
    // waits for the processing lock.
    std::optional<LockHold> table;
    if (command == "Answer_Call" || command == "Reject_Call")
        table.emplace(ep.GetTableLock());
    processingHold hold(ep);
    SipConnection* dialog = ep.FindSession(words[1]);
    if (!dialog)
        return false;
    const std::string h = handleText(dialog->GetHandle(), true);
    if (command == "Bye") {
        log(7, "%s: prebye", "sip::query");
        dialog->GenerateBye();
        log(7, "%s: postbye", "sip::query");
        result = getMessageMode() ? handleText(getLastHeldOutgoing(), false) : "terminating " + h;
        return true;
    }
    if (command == "Answer_Call" || command == "Reject_Call") {
        // The stored 180 is used only while the transaction table still holds it.
        auto* call = dynamic_cast<localSipConnection*>(dialog);
        XPTransaction* ringing = call ? call->GetRingingReply() : nullptr;
        if (!ringing || !ep.InTable(ringing))
            return false;
        if (command == "Answer_Call") {
            dialog->GenerateInviteOk(ringing, true);
            result = "answering " + h;
        } else {
            dialog->GenerateInviteDecline(ringing);
            result = "rejecting " + h;
        }
        return true;
    }
    if (command == "Cancel_Registration") {
        log(7, "%s: precancel", "sip::query");
        // The withdrawal waits for the registrar's answer, which the endpoint's own threads
        // handle under the processing lock: it runs once the look-up has let go of it.
        hold.release();
        ep.Unregister();
        log(7, "%s: postcancel", "sip::query");
        result = "unregistering " + h;
        return true;
    }
    if (command == "Info" || command == "Message") {
        const std::string body = word(2), type = word(3);
        dialog->GenerateInfo(n > 2 ? body.c_str() : nullptr, n > 3 ? type.c_str() : nullptr);
        result = (command == "Info" ? "sending info " : "sending message ") + h;
        return true;
    }
    if (command == "Cancel") {
        log(7, "%s: precancel", "sip::query");
        dialog->GenerateCancel();
        log(7, "%s: postcancel", "sip::query");
        result = "terminating " + h;
        return true;
    }
    if (command == "Terminate") {
        dialog->SetTerminate(true);
        result = "terminating " + h;
        return true;
    }
    if (command == "Options") {
        dialog->GenerateOptions();
        result = "options " + h;
        return true;
    }
    if (command == "Refer") {
        // Without a target there is nothing to refer to.
        if (n < 3 || words[2].empty())
            return false;
        const std::string realm = getRealmText();
        const std::string referTo = realm.empty() ? words[2] : words[2] + "@" + realm;
        const std::string by = word(3);
        dialog->GenerateRefer(referTo.c_str(), n > 3 ? by.c_str() : nullptr);
        result = "refer " + h + " (" + getReferUrl() + ")";
        return true;
    }
    if (command == "OnHold" || command == "Restore_Media") {
        // A re-INVITE without an offer is never sent: without a media list the command fails.
        MediaDescription* media = dialog->GetLocalMedia();
        if (!media)
            return false;
        if (command == "Restore_Media")
            stopMedia(dialog);
        MediaDescription* copy = media->CloneList();
        copy->SetListOnHold(command == "OnHold");
        dialog->SetLocalMedia(copy);
        const std::string lower = handleText(dialog->GetHandle(), false);
        const char* word = command == "OnHold" ? "onhold" : "restore_media";
        event("%s %s ()\n", word, h.c_str());
        peerEvent(lower, "%s %s ()\n", word, h.c_str());
        dialog->GenerateReInvite(false, true);
        result = "onhold " + h;
        return true;
    }
    // Reconfig and Media_Update offer a media list that the attached rtp layers build anew.
    MediaDescription* fresh = buildLocalMedia();
    if (!fresh) {
        if (command == "Media_Update") {
            handled = false;
            return false;
        }
        return false;
    }
    if (command == "Media_Update")
        ep.SetLocalMedia(fresh->CloneList());
    else
        endMedia(dialog);
    dialog->SetLocalMedia(fresh);
    dialog->SetSessionReConfig(true);
    dialog->GenerateReInvite(false, true);
    result = command == "Reconfig" ? "reconfig " + h + " 0" : "media changed " + h;
    return true;
}

bool sip::registerAt(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result)
{
    const size_t n = words.size();
    std::string url = words[1], proxy, realm;
    {
        std::lock_guard g(fieldMutex);
        if (url.empty())
            url = proxyText;
        proxy = n > 2 ? words[2] : proxyText;
        realm = n > 3 ? words[3] : realmText;
    }
    log(7, "%s: register (%s %s %s)", "sip::query", url.c_str(), proxy.c_str(), realm.c_str());
    // The answer to this REGISTER raises "registered".
    setRegistered(false);
    processingHold hold(ep);
    SipConnection* dialog = ep.GenerateRegister(url.c_str(), proxy.c_str(), realm.c_str(), false, 10);
    if (!dialog)
        return false;
    result = "registering " + handleText(dialog->GetHandle(), true) + " (" + url + ")";
    return true;
}

bool sip::invite(localSipEndPoint& ep, const std::vector<std::string>& words, std::string& result)
{
    const size_t n = words.size();
    std::string target = words[1];
    const std::string proxy = n > 2 ? words[2] : std::string();
    const std::string realm = n > 3 ? words[3] : std::string();
    if (getRegistered() && !realm.empty() && target.find('@') == std::string::npos)
        target += "@" + realm;
    log(7, "%s: preinvite (%s %s %s)", "sip::query", target.c_str(), proxy.c_str(), realm.c_str());
    {
        std::lock_guard g(fieldMutex);
        if (localMedia && !ep.GetLocalMedia())
            ep.SetLocalMedia(localMedia->CloneList());
        targetUrl = target;
        if (n > 3)
            realmText = realm;
        if (n > 2)
            proxyText = proxy;
    }
    processingHold hold(ep);
    SipConnection* dialog = placeCall(target);
    log(7, "%s: postinvite", "sip::query");
    if (!dialog)
        return false;
    if (getMessageMode())
        result = "msg-mode " + handleText(dialog->GetHandle(), false) + " (" + target + ") " +
                 handleText(getLastHeldOutgoing(), false);
    else
        result = "called " + handleText(dialog->GetHandle(), true) + " (" + target + ") () () ()";
    return true;
}

bool sip::query(const std::vector<std::string>& given, std::string& result)
{
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep || given.empty())
        return protocol::query(given, result);
    std::vector<std::string> words = given;
    const std::string& w0 = words[0];

    if (w0.find("UpdateSdp") != std::string::npos) {
        // The endpoint keeps its list when the attached rtp layers build none.
        if (MediaDescription* list = buildLocalMedia())
            ep->SetLocalMedia(list);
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
    if (words.size() >= 2) {
        for (const char* name : heldNames) {
            if (command.find(name) == std::string::npos)
                continue;
            const std::string held = name;
            const uint32_t m = localSipEndPoint::ReadHandle(words[1]);
            if (!ep->IsHeld(m))
                return false;
            if (held == "Send_Message") {
                // The result names the last held outgoing message as it was before the sending.
                const uint32_t last = getLastHeldOutgoing();
                const uint32_t dialog = ep->HeldDialog(last);
                if (!ep->SendHeldMessage(m))
                    return false;
                result = handleText(dialog, false) + " " + handleText(last, false);
                return true;
            }
            if (held == "Pass_Message") {
                if (!ep->PassMessage(m))
                    return false;
                const uint32_t last = getLastHeldOutgoing();
                result = getMessageMode() ? handleText(ep->HeldDialog(last), false) + " " + handleText(last, false)
                                          : std::string("ok");
                return true;
            }
            if (held == "Get_Msg") {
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
            bool done = false;
            std::string out;
            if (!ep->WithHeld(m, [&](XPTransaction* t) { done = heldCommand(held, words, t, out); }))
                return false;
            if (!done)
                break;
            result = out;
            return true;
        }
    }

    // ---- dialog commands
    if (words.size() >= 2) {
        bool handled = false;
        const bool ok = dialogCommand(*ep, words, result, handled);
        if (handled)
            return ok;
    }
    return protocol::query(words, result);
}

} // namespace vq
