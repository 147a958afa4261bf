// The sip layer's parameters: the "get" listing and the "set" keys. Each listed line has the four
// words of the set command that gives the same value back, so a listing replayed line by line
// changes nothing.
#include "applayers/stun.h"
#include "sip/layer/localSipEndPoint.h"
#include "sip/layer/sip.h"

#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// The flag options of the endpoint, by key.
struct flagOption {
    const char* key;
    bool (SipEndPoint::*get)() const;
    void (SipEndPoint::*set)(bool);
};

const flagOption flagOptions[] = {
    {"100_Reliability", &SipEndPoint::Get100Reliability, &SipEndPoint::Set100Reliability},
    {"Allow_events_Msg_Wait", &SipEndPoint::GetAllowEventsMsgWait, &SipEndPoint::SetAllowEventsMsgWait},
    {"Allow_Events_Presence", &SipEndPoint::GetAllowEventsPresence, &SipEndPoint::SetAllowEventsPresence},
    {"Allow_Events_SIP", &SipEndPoint::GetAllowEventsSip, &SipEndPoint::SetAllowEventsSip},
    {"Allow_Registrations", &SipEndPoint::GetAllowRegistrations, &SipEndPoint::SetAllowRegistrations},
    {"Do_Not_Disturb", &SipEndPoint::GetDoNotDisturb, &SipEndPoint::SetDoNotDisturb},
    {"Escape_Request", &SipEndPoint::GetEscapeRequest, &SipEndPoint::SetEscapeRequest},
    {"Force_Registration_Flag", &SipEndPoint::GetForceRegistrationFlag, &SipEndPoint::SetForceRegistrationFlag},
    {"Fancy_SDP", &SipEndPoint::GetFancySdp, &SipEndPoint::SetFancySdp},
    {"Force_Authenticationon_Client_Registration", &SipEndPoint::GetForceAuthentication,
     &SipEndPoint::SetForceAuthentication},
    {"History_Info", &SipEndPoint::GetHistoryInfo, &SipEndPoint::SetHistoryInfo},
    {"Media_Anchor", &SipEndPoint::GetMediaAnchor, &SipEndPoint::SetMediaAnchor},
    {"ICE_Support", &SipEndPoint::GetIceSupport, &SipEndPoint::SetIceSupport},
    {"Ignore_Payload_Type_Zero", &SipEndPoint::GetIgnorePayloadTypeZero, &SipEndPoint::SetIgnorePayloadTypeZero},
    {"Include_Display_Name_In_Contact", &SipEndPoint::GetIncludeDisplayNameInContact,
     &SipEndPoint::SetIncludeDisplayNameInContact},
    {"Includer_Port", &SipEndPoint::GetIncludePort, &SipEndPoint::SetIncludePort},
    {"Include_User_Type", &SipEndPoint::GetIncludeUserType, &SipEndPoint::SetIncludeUserType},
    {"Keepalive_Include_User_Part", &SipEndPoint::GetKeepaliveIncludeUserPart,
     &SipEndPoint::SetKeepaliveIncludeUserPart},
    {"Match_Payload_Type", &SipEndPoint::GetMatchPayloadType, &SipEndPoint::SetMatchPayloadType},
    {"Moved_Temporarily", &SipEndPoint::GetMovedTemporarily, &SipEndPoint::SetMovedTemporarily},
    {"Msg_Method", &SipEndPoint::GetMsgMethod, &SipEndPoint::SetMsgMethod},
    {"P-Access_Network_Info_Support", &SipEndPoint::GetPAccessNetworkInfoSupport,
     &SipEndPoint::SetPAccessNetworkInfoSupport},
    {"P-Asserted_Identity_Support", &SipEndPoint::GetPAssertedIdentitySupport,
     &SipEndPoint::SetPAssertedIdentitySupport},
    {"P-Call_Id_Support", &SipEndPoint::GetPCallIdSupport, &SipEndPoint::SetPCallIdSupport},
    {"POC_Enabled", &SipEndPoint::GetPocEnabled, &SipEndPoint::SetPocEnabled},
    {"P-Preferred_Identity_Support", &SipEndPoint::GetPPreferredIdentitySupport,
     &SipEndPoint::SetPPreferredIdentitySupport},
    {"Register_Forever", &SipEndPoint::GetRegisterForever, &SipEndPoint::SetRegisterForever},
    {"Registration_Expires_Flag", &SipEndPoint::GetRegistrationExpiresFlag, &SipEndPoint::SetRegistrationExpiresFlag},
    {"Return_to_Original_Port", &SipEndPoint::GetReturnToOriginalPort, &SipEndPoint::SetReturnToOriginalPort},
    {"VoLTE", &SipEndPoint::GetVoLte, &SipEndPoint::SetVoLte},
    {"R_Instance", &SipEndPoint::GetRInstance, &SipEndPoint::SetRInstance},
    {"Sdp_In_180_Ringing", &SipEndPoint::GetSdpIn180Ringing, &SipEndPoint::SetSdpIn180Ringing},
    {"SDP_Mimic", &SipEndPoint::GetSdpMimic, &SipEndPoint::SetSdpMimic},
    {"Send_Connection_Parameter_At_Session_Level", &SipEndPoint::GetSessionLevelConnection,
     &SipEndPoint::SetSessionLevelConnection},
    {"Send_Route_When_Needed", &SipEndPoint::GetSendRouteWhenNeeded, &SipEndPoint::SetSendRouteWhenNeeded},
    {"Skip_1xx", &SipEndPoint::GetSkip1xx, &SipEndPoint::SetSkip1xx},
    {"Symmetric_RFC2833", &SipEndPoint::GetSymmetricRfc2833, &SipEndPoint::SetSymmetricRfc2833},
    {"Terminate_All_Calls_When_Deactivating", &SipEndPoint::GetTerminateAllCallsWhenDeactivating,
     &SipEndPoint::SetTerminateAllCallsWhenDeactivating},
    {"Use_Compressed_Headers", &SipEndPoint::GetCompressedHeaders, &SipEndPoint::SetCompressedHeaders},
    {"Use_Original_SDP", &SipEndPoint::GetUseOriginalSdp, &SipEndPoint::SetUseOriginalSdp},
    {"Use_Qop_Single_Quote", &SipEndPoint::GetUseQopSingleQuote, &SipEndPoint::SetUseQopSingleQuote},
};

const flagOption* findFlag(const std::string& key)
{
    for (const flagOption& f : flagOptions)
        if (key == f.key)
            return &f;
    return nullptr;
}

std::string flagText(bool on) { return on ? "1" : "0"; }

// Quoted text that the set command reads back as the same value.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

bool fits(const std::string& value, size_t limit = SIP_TEXT_MAX) { return value.size() <= limit; }

} // namespace

std::string sip::get()
{
    std::string out = protocol::get();
    if (!out.empty())
        out += "\n";
    const std::string id = getId();
    auto line = [&](const char* key, const std::string& value) { out += "set " + id + " " + key + " " + value + "\n"; };

    line("Refer_URL", getReferUrl());
    line("Message_Mode", flagText(getMessageMode()));
    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return out;
    auto flag = [&](const char* key) {
        const flagOption* f = findFlag(key);
        line(key, flagText(((*ep).*(f->get))()));
    };
    auto text = [&](const char* key, const std::string& value, bool onlyWhenSet) {
        if (!onlyWhenSet || !value.empty())
            line(key, quoted(value));
    };

    line("Answer_With_Ringing", flagText(getAnswerWithRinging()));
    flag("100_Reliability");
    line("Auto_Answer", flagText(getAutoAnswer()));
    text("Authorization_Username", ep->GetAuthorizationUsername(), false);
    const std::string username = ep->GetUsername();
    text("Username", username, false);
    const std::string password = ep->GetPassword();
    text("Authorization_Password", password, false);
    text("AKAOP_Support", ep->GetAkaOp(), true);
    flag("Allow_events_Msg_Wait");
    flag("Allow_Events_Presence");
    flag("Allow_Events_SIP");
    flag("Allow_Registrations");
    text("Display_Name", ep->GetDisplayName(), false);
    if (const int n = ep->GetDiversionCount(); n > 0) {
        std::string list;
        for (int i = 0; i < n; ++i)
            list += (i ? "," : "") + quoted(ep->GetDiversion(i));
        line("Diversion_Header", list);
    }
    flag("Do_Not_Disturb");
    flag("Escape_Request");
    line("Force_Registration", std::to_string(ep->GetForceRegistration()));
    flag("Force_Registration_Flag");
    flag("Fancy_SDP");
    flag("Force_Authenticationon_Client_Registration");
    flag("History_Info");
    flag("Media_Anchor");
    flag("ICE_Support");
    text("Registration_Db", ep->GetRegistrationDb(), false);
    for (const char* key : {"Ignore_Payload_Type_Zero", "Include_Display_Name_In_Contact", "Includer_Port",
                            "Include_User_Type", "Keepalive_Include_User_Part", "Match_Payload_Type",
                            "Moved_Temporarily"})
        flag(key);
    text("Moved_Temporarily_URL", ep->GetMovedTemporarilyUrl(), false);
    for (const char* key : {"Msg_Method", "P-Access_Network_Info_Support", "P-Asserted_Identity_Support",
                            "P-Call_Id_Support"})
        flag(key);
    text("Password", password, true);
    flag("POC_Enabled");
    text("P-Preferred_Identity_Display_Name", ep->GetPPreferredIdentityDisplayName(), true);
    flag("P-Preferred_Identity_Support");
    text("P-Preferred_Identity_Uri", ep->GetPPreferredIdentityUri(), true);
    flag("Register_Forever");
    line("Registration_Expires", std::to_string(ep->GetRegistrationExpires()));
    for (const char* key : {"Registration_Expires_Flag", "Return_to_Original_Port", "VoLTE", "R_Instance",
                            "Sdp_In_180_Ringing", "SDP_Mimic", "Send_Connection_Parameter_At_Session_Level",
                            "Send_Route_When_Needed"})
        flag(key);
    text("Server_Version", ep->GetServerVersion(), true);
    text("Session_Name", ep->GetSessionName(), true);
    flag("Skip_1xx");
    if (stun* s = getStunLayer())
        line("STUN_Support", s->getId());
    for (const char* key : {"Symmetric_RFC2833", "Terminate_All_Calls_When_Deactivating", "Use_Compressed_Headers",
                            "Use_Original_SDP"})
        flag(key);
    line("Realm", ep->GetRealm());
    flag("Use_Qop_Single_Quote");
    out.pop_back();   // the last option line has no line feed
    if (!username.empty())
        out += "\nset " + id + " Username " + quoted(username);
    return out;
}

bool sip::set(const std::string& key, const std::string& value)
{
    // Any set command switches the layer's events back on ("No_Events" itself sets it anew below).
    noEvents = false;
    const bool on = std::atoi(value.c_str()) != 0;

    if (key == "Message_Mode") {
        setMessageMode(on);
        return true;
    }
    if (key == "Refer_URL" || key == "Proxy" || key == "URL") {
        std::lock_guard g(fieldMutex);
        (key == "Refer_URL" ? referUrl : key == "Proxy" ? proxyText : targetUrl) = value;
        return true;
    }

    std::shared_ptr<localSipEndPoint> ep = getEndpoint();
    if (!ep)
        return protocol::set(key, value);

    if (const flagOption* f = findFlag(key)) {
        ((*ep).*(f->set))(on);
        // A registrar with media of its own anchors the calls it relays.
        if (key == "Allow_Registrations" && on && !getAttachedRtp().empty())
            ep->SetMediaAnchor(true);
        return true;
    }
    if (key == "Answer_With_Ringing") {
        // The endpoint reads it at each call: the next call answers with the new choice.
        setAnswerWithRinging(on);
        ep->SetRingingAnswer(on);
        return true;
    }
    if (key == "Auto_Answer") {
        setAutoAnswer(on);
        return true;
    }
    if (key == "Uri_Mode" || key == "Registration_Expires" || key == "Force_Registration") {
        const int number = std::atoi(value.c_str());
        if (key == "Uri_Mode") {
            if (number < 0 || number > 2)
                return false;
            ep->SetUriMode(number);
        } else if (number < 0) {
            return false;
        } else if (key == "Registration_Expires") {
            ep->SetRegistrationExpires(number);
        } else {
            ep->SetForceRegistration(number);
        }
        return true;
    }
    if (key == "Username" || key == "Display_Name" || key == "Authorization_Username" ||
        key == "Authorization_Password" || key == "Password" || key == "AKAOP_Support" ||
        key == "Moved_Temporarily_URL" || key == "P-Preferred_Identity_Display_Name" ||
        key == "P-Preferred_Identity_Uri" || key == "Realm" || key == "Server_Version" || key == "Session_Name") {
        if (!fits(value))
            return false;
        const char* v = value.c_str();
        if (key == "Username") {
            ep->SetUsername(v);
            return true;
        }
        if (key == "Server_Version" || key == "Session_Name") {
            key == "Server_Version" ? ep->SetServerVersion(v) : ep->SetSessionName(v);
            return true;
        }
        if (key == "Realm") {
            {
                std::lock_guard g(fieldMutex);
                realmText = value;
            }
            return ep->SetRealm(v);
        }
        if (key == "Display_Name")
            return ep->SetDisplayName(v);
        if (key == "Authorization_Username")
            return ep->SetAuthorizationUsername(v);
        if (key == "AKAOP_Support")
            return ep->SetAkaOp(v);
        if (key == "Moved_Temporarily_URL")
            return fits(value, SIP_TEXT_MAX - std::strlen(ep->GetUriScheme())) && ep->SetMovedTemporarilyUrl(v);
        if (key == "P-Preferred_Identity_Display_Name")
            return ep->SetPPreferredIdentityDisplayName(v);
        if (key == "P-Preferred_Identity_Uri")
            return ep->SetPPreferredIdentityUri(v);
        return ep->SetPassword(v);
    }
    if (key == "Registration_Db")
        return ep->SetRegistrationDb(value.c_str());
    if (key == "Diversion_Header") {
        // Every piece between commas is an entry, empty ones included; the whole value is
        // refused when a piece or the count is too large.
        std::vector<std::string> pieces;
        if (!value.empty()) {
            size_t start = 0;
            while (true) {
                const size_t comma = value.find(',', start);
                pieces.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
        if (pieces.size() > size_t(SIP_MAX_DIVERSIONS))
            return false;
        for (const std::string& p : pieces)
            if (!fits(p))
                return false;
        ep->SetDiversionCount(0);
        for (const std::string& p : pieces)
            ep->AddDiversion(p.c_str());
        return true;
    }
    if (key == "STUN_Support") {
        if (auto* layer = dynamic_cast<stun*>(protocol::findByTag(value))) {
            setStunLayer(layer);
            return true;
        }
    }
    return protocol::set(key, value);
}

} // namespace vq
