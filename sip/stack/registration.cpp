// Registration of the dialog (REGISTER, its refresh and retries) and the registrar's side: the
// 200 OK with the granted expiry, the Digest challenges and the check of the credentials that
// answer them.
#include "core/util/platform.h"
#include "framework/util/textFields.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/sipDigest.h"
#include "sip/stack/xpText.h"

#include <cstdio>

namespace vq {

namespace {

// Challenge nonces a dialog keeps (the newest ones).
constexpr size_t ISSUED_NONCES_MAX = 4;
constexpr int REGISTRAR_EXPIRY_MAX = 3600;

// A leading decimal number in 0..2^31-1, or -1 when there is none or it does not fit.
int leadingNumber(std::string_view v)
{
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        ++i;
    if (i == v.size() || v[i] < '0' || v[i] > '9')
        return -1;
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > INT32_MAX)
            return -1;
    }
    return int(n);
}

// The value of one parameter of a Digest credentials or challenge text: quoted, or a token up to
// the next comma. The name must stand at a parameter's start ("username" is not "name").
bool digestParameter(std::string_view text, std::string_view name, std::string& out)
{
    size_t at = 0;
    if (xpStartsNoCase(text, "Digest"))
        at = 6;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ','))
            ++at;
        const size_t eq = text.find('=', at);
        if (eq == std::string_view::npos)
            return false;
        std::string_view key = text.substr(at, eq - at);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        size_t v = eq + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t'))
            ++v;
        std::string value;
        if (v < text.size() && text[v] == '"') {
            const size_t close = text.find('"', v + 1);
            if (close == std::string_view::npos)
                return false;
            value = std::string(text.substr(v + 1, close - v - 1));
            at = close + 1;
        } else {
            size_t end = text.find(',', v);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view token = text.substr(v, end - v);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
                token.remove_suffix(1);
            value = std::string(token);
            at = end;
        }
        if (xpEqualNoCase(key, name)) {
            out = value;
            return true;
        }
    }
    return false;
}

bool equalConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(xpLower(a[i]) ^ xpLower(b[i]));
    return diff == 0;
}

// The credential of a user in the registration database ("user;credential" entries separated by
// commas); false when the user has no entry.
bool lookUpCredential(const std::string& db, const std::string& user, std::string& credential)
{
    size_t at = 0;
    while (at <= db.size()) {
        size_t end = db.find(',', at);
        if (end == std::string::npos)
            end = db.size();
        const std::string_view entry(db.data() + at, end - at);
        const size_t semi = entry.find(';');
        if (semi != std::string_view::npos) {
            std::string_view name = entry.substr(0, semi);
            while (!name.empty() && name.front() == ' ')
                name.remove_prefix(1);
            if (xpEqualNoCase(name, user)) {
                credential = std::string(entry.substr(semi + 1));
                return true;
            }
        }
        at = end + 1;
    }
    return false;
}

std::string freshNonce()
{
    uint8_t bytes[16] = {};
    randomBytes(bytes, sizeof bytes);
    std::string out;
    DigestToHex(bytes, out);
    return out;
}

} // namespace

bool SipConnection::GenerateRegister(bool immediate)
{
    Log(endpoint, "SipConnection::GenerateRegister");
    RemoveToTag();
    int expires = -1;
    // The unregistration names the binding by the very Contact that registered it, rinstance
    // included: a registrar matches Contact URIs with their parameters and keeps a binding
    // whose Contact differs.
    if (endpoint->GetRegistrationExpiresFlag())
        expires = registrationInterval == 0 ? 0 : endpoint->GetRegistrationExpires();
    XPTransaction* t = BuildRequest("REGISTER", "Register", -1, nullptr, true);
    registrationEnded = false;
    if (!t)
        return false;
    t->AddLine(std::string(EventName()) + ": registration");
    std::string events;
    endpoint->GetAllowEvents(events);
    if (!events.empty())
        t->AddLine(std::string(AllowEventsName()) + ": " + events);
    if (expires >= 0)
        t->AddLine("Expires: " + std::to_string(expires));
    AddIdentityHeaders(t, true, true);
    if (registrationInterval != 0)
        SetRegistrationInterval(registrationInterval);
    if (!immediate) {
        t->SetInterval(1000);
        t->DelayNextSending(1000);
    }
    AddAllowHeader(t);
    OnGenerateRegister(t);
    return true;
}

XPTransaction* SipConnection::buildChallenge(XPTransaction* request, const char* status, const char* name)
{
    XPTransaction* t = BuildReply(request, status, name);
    const std::string nonce = freshNonce();
    issuedNonces.push_back(nonce);
    if (issuedNonces.size() > ISSUED_NONCES_MAX)
        issuedNonces.erase(issuedNonces.begin());
    std::string line = "WWW-Authenticate: Digest realm=\"" + endpoint->GetChallengeRealm() + "\",nonce=\"" + nonce +
                       "\",algorithm=MD5,qop=\"auth\"";
    if (staleCredentials)
        line += ",stale=TRUE";
    staleCredentials = false;
    t->AddLine(line);
    return t;
}

bool SipConnection::GenerateUnAuthorized(XPTransaction* request)
{
    logHook("GenerateUnAuthorized");
    if (!request)
        return false;
    OnGenerateUnAuthorized(buildChallenge(request, "401 UnAuthorized", "UnAuthorized"));
    return true;
}

bool SipConnection::GenerateRegisterAuthenticationRequired(XPTransaction* request)
{
    logHook("GenerateRegisterAuthenticationRequired");
    if (!request)
        return false;
    // A WWW-Authenticate challenge is answered by clients only under 401.
    OnGenerateRegisterAuthenticationRequired(
        buildChallenge(request, "401 Unauthorized", "RegisterAuthenticationRequired"));
    return true;
}

bool SipConnection::GenerateRegisterOk(XPTransaction* request)
{
    logHook("GenerateRegisterOk");
    if (!request)
        return false;
    int expires = REGISTRAR_EXPIRY_MAX;
    // The Contact's own expires parameter wins over the Expires header (RFC 3261 §10.2.1.1).
    const std::string requested = request->GetHeaderOrCompact("Contact", "m", 1)
                                      ? request->GetHeaderOrCompact("Contact", "m", 1)
                                      : "";
    const size_t uriEnd = requested.find('>') == std::string::npos ? 0 : requested.find('>');
    const size_t own = xpFindNoCase(std::string_view(requested).substr(uriEnd), ";expires=");
    const char* value = own != std::string::npos ? requested.c_str() + uriEnd + own + 9 : request->GetHeader("Expires", 1);
    if (value) {
        const int n = leadingNumber(value);
        if (n >= 0)
            expires = std::min(n, REGISTRAR_EXPIRY_MAX);
    }
    std::string addressOfRecord, contact;
    endpoint->GetPartyAddresses(request, &addressOfRecord, nullptr, &contact);
    if (expires == 0)
        endpoint->RemoveBinding(addressOfRecord.c_str());
    else
        endpoint->AddBinding(addressOfRecord.c_str(), contact.c_str(), expires);
    // The answer's Contact carries the expiry the binding got (RFC 3261 §10.3 step 8), in place of
    // the one asked for.
    const std::string keptContact = contactText;
    if (!requested.empty() && requested.front() != '*') {
        std::string granted = requested;
        if (own != std::string::npos) {
            const size_t from = uriEnd + own;
            const size_t to = granted.find(';', from + 1);
            granted.erase(from, to == std::string::npos ? std::string::npos : to - from);
        }
        contactText = bounded((granted + ";expires=" + std::to_string(expires)).c_str());
    }
    XPTransaction* t = BuildReply(request, "200 OK", "RegisterOk");
    contactText = keptContact;
    t->AddLine("Expires: " + std::to_string(expires));
    OnGenerateRegisterOk(t);
    return true;
}

bool SipConnection::GenerateRegisterForbidden(XPTransaction* request)
{
    if (!request)
        return false;
    OnGenerateRegisterForbidden(BuildReply(request, "403 Forbidden", "RegisterForbidden"));
    return true;
}

bool SipConnection::CheckAuthorization(const char* method, XPTransaction* request, bool* missing)
{
    if (missing)
        *missing = false;
    if (!request || !endpoint->GetForceAuthentication())
        return true;
    const char* credentials = request->GetHeader("Proxy-Authorization", 1);
    if (!credentials)
        credentials = request->GetHeader("Authorization", 1);
    if (!credentials) {
        if (missing)
            *missing = true;
        return false;
    }
    std::string user, response, uri, nonce, realmValue, nc, cnonce, qop, algorithm;
    digestParameter(credentials, "username", user);
    digestParameter(credentials, "response", response);
    digestParameter(credentials, "uri", uri);
    digestParameter(credentials, "nonce", nonce);
    digestParameter(credentials, "realm", realmValue);
    digestParameter(credentials, "nc", nc);
    digestParameter(credentials, "cnonce", cnonce);
    digestParameter(credentials, "qop", qop);
    digestParameter(credentials, "algorithm", algorithm);
    std::string password;
    if (user.empty() || response.empty() || !lookUpCredential(endpoint->GetRegistrationDb(), user, password)) {
        Log(endpoint, "Authorization: unknown user");
        return false;
    }
    if (realmValue != endpoint->GetChallengeRealm() || (!algorithm.empty() && !xpEqualNoCase(algorithm, "MD5"))) {
        Log(endpoint, "Authorization: realm or algorithm is not ours");
        return false;
    }
    if (!qop.empty() && (!xpEqualNoCase(qop, "auth") || nc.empty() || cnonce.empty()))
        return false;
    std::string ha1, expected;
    DigestCalcHA1("MD5", user.c_str(), realmValue.c_str(), password, nonce.c_str(), cnonce.c_str(), ha1);
    DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), qop.c_str(), method ? method : "",
                       uri.c_str(), "", expected);
    const bool right = equalConstantTime(response, expected);
    bool ours = false;
    for (const std::string& issued : issuedNonces)
        ours = ours || issued == nonce;
    // Right credentials over a nonce we did not issue to this dialog: the next challenge tells
    // the client that only its nonce was old.
    staleCredentials = right && !ours;
    return right && ours;
}

} // namespace vq
