// The dialog's routing state learnt from received messages: the Via values its replies echo,
// the Record-Route values, the route set of its in-dialog requests and the remote target; and
// the redirection of a call to the Contact of a 301 or 302.
#include "framework/util/addresses.h"
#include "framework/util/textFields.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/SipEndPoint.h"
#include "sip/stack/xpText.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vq {

namespace {

constexpr size_t ROUTE_ENTRIES_MAX = 9;
constexpr size_t RESOLVE_CACHE_MAX = 256;
// Lookups running at once; names beyond that compare as text until one ends.
constexpr size_t RESOLVE_PENDING_MAX = 16;

bool ipLiteral(const std::string& text, std::string& canonical)
{
    std::string t = text;
    if (!t.empty() && t.front() == '[')
        t = t.substr(1, t.find(']') - 1);
    t = t.substr(0, t.find('%'));
    unsigned char buffer[16];
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, t.c_str(), buffer) == 1)
        return inet_ntop(AF_INET, buffer, out, sizeof out) && (canonical = out, true);
    if (inet_pton(AF_INET6, t.c_str(), buffer) == 1)
        return inet_ntop(AF_INET6, buffer, out, sizeof out) && (canonical = out, true);
    return false;
}

// Names looked up for the Via comparison. The receive path never waits for the resolver: a
// name not known yet starts a lookup in the background and compares as text meanwhile (so the
// Via gets its received parameter, as it would for any name); the answer serves later messages.
class nameCache {
public:
    static nameCache& instance()
    {
        static nameCache* cache = new nameCache; // lookups may finish while the process ends
        return *cache;
    }

    // The name's address when known; empty when it does not resolve or is still being looked up.
    std::string lookUp(const std::string& name)
    {
        std::string key;
        for (char c : name)
            key += xpLower(c);
        std::lock_guard g(lock);
        if (auto it = entries.find(key); it != entries.end())
            return it->second;
        if (pending >= RESOLVE_PENDING_MAX)
            return {};
        if (entries.size() >= RESOLVE_CACHE_MAX)
            entries.clear();
        auto* r = new request;
        r->key = key;
        r->host = name;
        r->hints.ai_family = AF_UNSPEC;
        r->hints.ai_socktype = SOCK_DGRAM;
        r->cb.ar_name = r->host.c_str();
        r->cb.ar_request = &r->hints;
        r->done.sigev_notify = SIGEV_THREAD;
        r->done.sigev_notify_function = &nameCache::finished;
        r->done.sigev_value.sival_ptr = r;
        gaicb* list[1] = {&r->cb};
        // Empty until the answer comes: a second message does not start a second lookup.
        entries[key] = std::string();
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, &r->done) != 0) {
            delete r;
            return {};
        }
        ++pending;
        return {};
    }

private:
    struct request {
        gaicb cb{};
        addrinfo hints{};
        sigevent done{};
        std::string key, host;
    };

    // On the resolver's thread: the answer goes into the cache and the request is freed.
    static void finished(sigval value)
    {
        auto* r = static_cast<request*>(value.sival_ptr);
        std::string result;
        if (gai_error(&r->cb) == 0 && r->cb.ar_result) {
            char text[INET6_ADDRSTRLEN] = "";
            const addrinfo* a = r->cb.ar_result;
            if (a->ai_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
            else if (a->ai_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
            result = text;
        }
        if (r->cb.ar_result)
            freeaddrinfo(r->cb.ar_result);
        nameCache& cache = instance();
        {
            std::lock_guard g(cache.lock);
            --cache.pending;
            if (cache.entries.size() >= RESOLVE_CACHE_MAX)
                cache.entries.clear();
            cache.entries[r->key] = result;
        }
        delete r;
    }

    std::mutex lock;
    std::unordered_map<std::string, std::string> entries;
    size_t pending = 0;
};

std::string resolveCached(const std::string& name) { return nameCache::instance().lookUp(name); }

// Whether the Via's sent-by host names the address a message came from.
bool sentByIsSource(const std::string& host, const std::string& source)
{
    std::string a, b;
    const bool literalA = ipLiteral(host, a), literalB = ipLiteral(source, b);
    if (!literalA)
        a = resolveCached(host);
    if (!literalB)
        b = resolveCached(source);
    if (a.empty())
        a = host;
    if (b.empty())
        b = source;
    return xpEqualNoCase(a, b);
}

std::vector<std::string> splitFields(const std::string& text, char separator)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return out;
        start = end + 1;
    }
}

// The value after name= in a ';' parameter text, up to the next ';'.
bool parameterValue(const std::string& parameters, const char* name, std::string& out)
{
    const size_t at = xpFindNoCase(parameters, name);
    if (at == std::string::npos)
        return false;
    const size_t start = at + std::strlen(name);
    out = parameters.substr(start, parameters.find(';', start) - start);
    return true;
}

} // namespace

void SipConnection::AddVia(const char* value)
{
    if (!value || std::strlen(value) > SIP_TEXT_MAX || viaList.size() >= ROUTE_ENTRIES_MAX)
        return;
    for (const auto& v : viaList)
        if (xpEqualNoCase(v, value))
            return;
    viaList.emplace_back(value);
}

void SipConnection::AddRecordRoute(const char* value)
{
    if (!value || std::strlen(value) > SIP_TEXT_MAX || recordRouteList.size() >= ROUTE_ENTRIES_MAX)
        return;
    for (const auto& v : recordRouteList)
        if (xpEqualNoCase(v, value))
            return;
    recordRouteList.emplace_back(value);
}

void SipConnection::SetRemoteAddress(const char* address, int port)
{
    if (!address || std::strlen(address) > SIP_TEXT_MAX)
        return;
    remoteAddress = address;
    remoteAddressPort = port;
}

void SipConnection::SetRemoteAddressFromMessage(XPTransaction* message)
{
    if (message && message->GetPort() < 12288)
        SetRemoteAddress(message->GetAddress().c_str(), message->GetPort());
}

void SipConnection::ProcessViaAndRR(XPTransaction* message, bool inRequest)
{
    if (!message)
        return;
    // 1. The Via list, with the source's address and port added to the first Via of a request.
    viaList.clear();
    for (int n = 1;; ++n) {
        const char* via = message->GetHeaderOrCompact("Via", "v", n);
        if (!via)
            break;
        const std::vector<std::string> fields = splitFields(via, ';');
        std::string entry = fields[0], maddr;
        const bool first = viaList.empty();
        for (size_t i = 1; i < fields.size(); ++i) {
            const std::string& f = fields[i];
            std::string_view v(f);
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            if (xpStartsNoCase(v, "branch=") || xpStartsNoCase(v, "maddr=") || xpStartsNoCase(v, "lskpmc=") ||
                (!first && (xpStartsNoCase(v, "received=") || xpStartsNoCase(v, "rport=")))) {
                entry += ";" + std::string(v);
                if (xpStartsNoCase(v, "maddr="))
                    maddr = std::string(v.substr(6));
            }
        }
        std::string host;
        int port = 5060;
        if (first && inRequest && ParseViaSentBy(via, host, port)) {
            // rport names the port the request came from: the dialog's own remote port may be
            // the endpoint's target or an earlier sender's, and a reply built later learns the
            // Via again from the same request. A filled rport always comes with received, even
            // where the sent-by names the source's address (RFC 3581 §4).
            const int sourcePort = message->GetPort();
            const bool fillRport = sourcePort > 0 && sourcePort < 65536 && sourcePort != port;
            if (fillRport || !sentByIsSource(host, message->GetAddress())) {
                std::string received = message->GetAddress().empty() ? remoteAddress : message->GetAddress();
                if (received.find('[') != std::string::npos) {
                    std::erase(received, '[');
                    std::erase(received, ']');
                    received = received.substr(0, received.find('%'));
                }
                if (xpFindNoCase(via, ";received=" + received) == std::string::npos)
                    entry += ";received=" + received;
            }
            if (fillRport) {
                const std::string rport = ";rport=" + std::to_string(sourcePort);
                const std::string text = via;
                const size_t at = xpFindNoCase(text, rport);
                const bool present = at != std::string::npos &&
                                     (at + rport.size() == text.size() || text[at + rport.size()] < '0' ||
                                      text[at + rport.size()] > '9');
                if (!present)
                    entry += rport;
                remotePort = port;
            }
            if (!maddr.empty())
                SetRemoteAddress(maddr.c_str(), remoteAddressPort);
        }
        AddVia(entry.c_str());
    }

    // 2. The remote target: the Contact, or under strict routing the first route.
    std::vector<std::string> routes;
    for (int n = 1;; ++n) {
        const char* r = message->GetHeader("Record-Route", n);
        if (!r)
            break;
        routes.emplace_back(r);
    }
    // Only what the peer sent names it: a reply built from one of our own answers (the 180 the
    // 200 follows) carries our Contact, which would make every later request go to ourselves.
    std::string target;
    if (!registrationDialog && !message->IsOutgoing())
        if (const char* contact = message->GetHeaderOrCompact("Contact", "m", 1))
            target = contact;
    bool loose = false;
    if (!routes.empty()) {
        const std::string& nearest = inRequest ? routes.front() : routes.back();
        std::string lr;
        const bool hasLr = xpFindNoCase(nearest, ";lr") != std::string::npos;
        if (hasLr) {
            parameterValue(nearest, ";lr", lr);
            lr = lr.substr(0, lr.find('>'));
        }
        if (!hasLr || xpFindNoCase(lr, "off") != std::string::npos)
            target = nearest;
        else
            loose = true;
    }
    // In angle brackets the URI is whole, its parameters included (RFC 3261 §12.2.1.1: the
    // remote target is the Contact's URI); the parameters after the brackets, or after a bare
    // URI, belong to the header.
    std::string uri;
    if (target.find('<') != std::string::npos) {
        strGetAngleContent(target.c_str(), uri);
    } else {
        const size_t at = target.find('@');
        uri = target.substr(0, target.find(';', at == std::string::npos ? 0 : at));
    }
    if (!uri.empty())
        SetRemoteTarget(uri.c_str());

    // 3. The Record-Route list, echoed by replies.
    recordRouteList.clear();
    for (const auto& r : routes)
        AddRecordRoute(r.c_str());

    // 4. The route set of later requests.
    if (routes.empty() || !endpoint->GetSendRouteWhenNeeded())
        return;
    std::vector<std::string> visit = routes;
    if (!inRequest)
        std::reverse(visit.begin(), visit.end());
    if (!loose)
        visit.erase(visit.begin());
    std::string text;
    for (const auto& r : visit)
        text += (text.empty() ? "" : ",") + r;
    if (!loose)
        if (const char* contact = message->GetHeaderOrCompact("Contact", "m", 1))
            text += (text.empty() ? "" : ",") + std::string(contact);
    Log(endpoint, "ProcessViaAndRR: Route In %s", text.c_str());
    if (text.empty())
        return;
    std::vector<std::string> entries;
    for (const auto& e : splitFields(text, ','))
        if (!e.empty())
            entries.push_back(e);
    std::string result;
    if (entries.size() > 1 || loose) {
        Log(endpoint, "ProcessViaAndRR: RRInRequest %d", inRequest ? 1 : 0);
        for (const auto& e : entries) {
            Log(endpoint, "ProcessViaAndRR: Word %s", e.c_str());
            result += (result.empty() ? "" : ", ") + e;
        }
    } else if (!entries.empty()) {
        result = entries.front();
    }
    // A route set longer than the field is refused whole; the previous one stays.
    if (result.size() <= SIP_TEXT_MAX)
        routeSet = result;
    Log(endpoint, "ProcessViaAndRR: Route Out %s", routeSet.c_str());
}

bool SipConnection::StoreRedirectContact(XPTransaction* reply)
{
    const char* contact = reply ? reply->GetHeaderOrCompact("Contact", "m", 1) : nullptr;
    if (!contact)
        return false;
    std::string text = contact;
    std::erase(text, '<');
    std::erase(text, '>');
    for (const char* scheme : {"sip:", "sips:", "tel:"}) {
        const size_t at = xpFindNoCase(text, scheme);
        if (at != std::string::npos) {
            text.erase(0, at + std::strlen(scheme));
            break;
        }
    }
    if (text.size() > SIP_TEXT_MAX)
        return false;
    redirectPending = true;
    redirectTarget = text;
    return true;
}

bool SipConnection::FollowRedirect()
{
    if (!redirectPending)
        return false;
    SetRemoteTarget((std::string(GetUriScheme()) + redirectTarget).c_str());
    RemoveTag(toText);
    if (endpoint->GetUseTargetAsTo())
        toText = remoteTargetHost;
    else if (!remoteTargetUser.empty())
        toText = "<" + std::string(GetUriScheme()) + remoteTargetUser + "@" + remoteTargetHost + ">";
    else
        toText = "<" + std::string(GetUriScheme()) + remoteTargetHost + ">";
    SetRemoteAddress(remoteTargetHost.c_str(), remoteTargetPort);
    std::string maddr;
    if (parameterValue(remoteTargetParams, "maddr=", maddr)) {
        int port = remoteTargetPort;
        const size_t colon = maddr.find(':');
        if (colon != std::string::npos) {
            port = std::atoi(maddr.c_str() + colon + 1);
            maddr.erase(colon);
        }
        SetRemoteAddress(maddr.c_str(), port);
    }
    std::string transport;
    if (parameterValue(remoteTargetParams, "transport=", transport)) {
        const int selected = xpEqualNoCase(transport, "TCP") ? 2 : xpEqualNoCase(transport, "TLS") ? 4 : 1;
        endpoint->SetSendTransport(selected);
        endpoint->TransportStack::SetTransports(selected);
    }
    for (const char* item : {"maddr", "x-mss-call-id", "transport"})
        strRemoveListItem(remoteTargetParams, item);
    cseqCounter = 1;
    std::string newCallId;
    endpoint->GenerateCallId(newCallId, endpoint->GetLocalAddressText().c_str());
    callId = newCallId;
    return GenerateInvite(nullptr, nullptr);
}

} // namespace vq
