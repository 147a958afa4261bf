/*
 * Sends STUN Binding requests to learn the public address of this side and the kind of NAT on the
 * way, and answers the Binding requests of others. bindingRequest stores its request as pending,
 * sends it down and sleeps on a condition variable; sendUp, on the delivering thread, matches what
 * arrives against the pending request, stores it as response and wakes the sleeper. What does not
 * match is answered if it is a Binding request and dropped otherwise. requestLock spans a whole
 * exchange, stateLock covers only the short accesses to pending, response and the server texts,
 * and one mutex shared between the layers guards the partner links.
 */
#include "applayers/stun.h"

#include "core/util/textConversion.h"
#include "net/ip.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// Partner links point across layers: making, reading and clearing them is serialised here, so
// that a layer that goes never leaves a link to itself behind in another.
std::mutex& partnerMutex()
{
    // Initialised on first use, and once only even when several threads arrive together.
    static std::mutex m;
    return m;
}

// A decimal number at the start of the text, 0 when there is none.
int numberOf(const std::string& text) { return std::atoi(text.c_str()); }

// Stricter than numberOf, which reads 0 from text without leading digits: query uses it to tell a
// given mode from a stray word. One leading sign is allowed, so "-1" passes, while "1a", a sign
// alone and an empty text do not.
bool isDecimal(const std::string& text)
{
    if (text.empty()) return false;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

} // namespace

// ---- localSTUNStack --------------------------------------------------------------------------

localSTUNStack::localSTUNStack(stun* owner) : STUNStack("", 0, "", 0, 2, 0), layer(owner) {}

bool localSTUNStack::TranslateAddress(std::string& address, int& port, const char* target, int targetPort)
{
    // Without an owning layer the result is false, and address and port stay as they came.
    return layer && layer->translateAddress(address, port, target, targetPort);
}

// ---- stun ------------------------------------------------------------------------------------

stun::stun() : protocol("stun"), stack(std::make_unique<localSTUNStack>(this)) {}

stun::~stun()
{
    // Held for the whole walk. answerBindingRequest reads a partner's lower layers under the same
    // mutex, so a partner cannot finish going while it is being asked for its address.
    std::lock_guard g(partnerMutex());
    for (stun*& partner : partners) {
        if (!partner) continue;
        // The partner may hold this layer in more than one of its three slots, so the search goes
        // on after a hit.
        for (stun*& back : partner->partners)
            if (back == this) back = nullptr;
        partner = nullptr;
    }
}

bool stun::init() { return true; }

bool stun::addressToString(std::span<const uint8_t>, std::string&) { return false; }

bool stun::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

int stun::getIndex(std::string& key, msg& packet)
{
    // Sorts by the first byte: a Binding request starts with 0x00 (type 0x0001) and its response
    // with 0x01 (type 0x0101), while an RTP packet starts at 0x80 or above. The length is tested
    // first, so an empty packet is never read and gets the key of one zero byte.
    const bool ours = packet.getLength(-1) > 0 && packet.getData(-1)[0] <= 1;
    if (ours)
        key = "pass";
    else
        key = std::string(1, '\0');
    return protocol::getIndex(key, packet);
}

int stun::sendDown(std::unique_ptr<msg> packet)
{
    protocol* below = getLower();
    // 0 stands for nothing sent, the same reading sendBindingRequest gives to the result of down.
    if (!below || !packet) return 0;
    return below->down(this, std::move(packet));
}

std::string stun::getDefinition() { return newCommandPrefix() + " " + idOf() + " stun"; }

void stun::setServerAddress(const std::string& text)
{
    // bindingRequest may copy this text on another thread at the same moment, so it is replaced
    // under the lock. It is stored as given; an empty text makes requests that name no server
    // fail.
    std::lock_guard g(stateLock);
    serverAddress = text;
}

void stun::setServerPort(const std::string& text)
{
    std::lock_guard g(stateLock);
    serverPort = text;
}

std::string stun::getServerAddress()
{
    // The copy is made while the lock is held. The mutex is not recursive, so a caller must not
    // hold stateLock already.
    std::lock_guard g(stateLock);
    return serverAddress;
}

std::string stun::getServerPort()
{
    std::lock_guard g(stateLock);
    return serverPort;
}

void stun::setPartner(partnerKind kind, stun* partner)
{
    // Writes this layer's slot only, unlike set, which fills the slots of both layers.
    std::lock_guard g(partnerMutex());
    partners[kind] = partner;
}

stun* stun::getPartner(partnerKind kind)
{
    std::lock_guard g(partnerMutex());
    return partners[kind];
}

void stun::setDiffL3(stun* partner) { setPartner(diffL3, partner); }
void stun::setDiffL4(stun* partner) { setPartner(diffL4, partner); }
void stun::setDiffL3L4(stun* partner) { setPartner(diffL3L4, partner); }

std::string stun::get()
{
    // The lines added here have the form that set reads back. An empty server text gives no line.
    std::string text = protocol::get();
    const std::string id = getId();
    auto add = [&](const char* key, const std::string& value) {
        if (!text.empty()) text += "\n";
        text += "set " + id + " " + key + " " + value;
    };
    const std::string address = getServerAddress(), port = getServerPort();
    if (!address.empty()) add("Server_L3_Addr", commandWord(address));
    if (!port.empty()) add("Server_L4_Addr", commandWord(port));
    add("STUN2_Support", stack->UsesMagicCookie() ? "1" : "0");
    const std::pair<const char*, partnerKind> keys[] = {
        {"Diff_L3_STUN", diffL3}, {"Diff_L3_L4_STUN", diffL3L4}, {"Diff_L4_STUN", diffL4}};
    // A partnership is set on both layers at once; it is listed by the later of the two only,
    // so that a saved session, replayed in the order the layers were made, names a partner
    // that is already there.
    for (const auto& [key, kind] : keys) {
        std::string partnerId;
        {
            std::lock_guard g(partnerMutex());
            // With instance ids 3 and 7, layer 7 lists its partner 3 and layer 3 lists nothing.
            // The id is copied under the lock, because the partner may go as soon as the lock is
            // released.
            if (partners[kind] && partners[kind]->getInstanceId() < getInstanceId()) partnerId = partners[kind]->getId();
        }
        if (!partnerId.empty()) add(key, partnerId);
    }
    return text;
}

bool stun::set(const std::string& key, const std::string& value)
{
    // The base knows none of these keys and answers false for them; the layer answers for its
    // own, so that a setting that took effect is not reported as refused.
    bool own = true;
    if (key == "Server_L3_Addr") {
        setServerAddress(value);
    } else if (key == "Server_L4_Addr") {
        setServerPort(value);
    } else if (key == "Diff_L3_STUN" || key == "Diff_L4_STUN" || key == "Diff_L3_L4_STUN") {
        const partnerKind kind = key == "Diff_L3_STUN" ? diffL3 : key == "Diff_L4_STUN" ? diffL4 : diffL3L4;
        // A tag that names no layer, or a layer of another kind, gives null here. That and the
        // layer's own tag count as a refused setting and leave the links as they were.
        auto* other = dynamic_cast<stun*>(protocol::findByTag(value));
        own = other && other != this;
        if (own) {
            // Both slots are written under one hold of the mutex, so no reader sees half of the
            // change. setPartner takes the same mutex and would block for good if called from
            // here.
            std::lock_guard g(partnerMutex());
            partners[kind] = other;
            other->partners[kind] = this;
        }
    } else if (key == "STUN2_Support") {
        stack->SetMagicCookie(numberOf(value) != 0);
    } else if (key == "Server") {
        server.store(numberOf(value) != 0);
    } else {
        own = false;
    }
    // The base is given the key in any case, also when it was handled above; own then overrules
    // its refusal.
    const bool base = protocol::set(key, value);
    return own || base;
}

bool stun::query(const std::vector<std::string>& given, std::string& result)
{
    // A command quoted as one word ("translate 1 192.0.2.1 3478") is split at its blanks.
    std::vector<std::string> words;
    for (const std::string& w : given) {
        size_t at = 0;
        while ((at = w.find_first_not_of(" \t", at)) != std::string::npos) {
            const size_t end = w.find_first_of(" \t", at);
            words.push_back(w.substr(at, end == std::string::npos ? std::string::npos : end - at));
            // After the last word end is npos. The next search starting there finds nothing, which
            // ends the loop.
            at = end;
        }
    }
    // Other commands reach the base with the words as given, so a quoted word keeps its blanks.
    if (words.empty() || (words[0] != "translate" && words[0] != "detect")) return protocol::query(given, result);
    if (words[0] == "translate") {
        // Mode, address and port are read by position. A second word that is no number counts as
        // mode 0 but still fills its place, so the address is the third word either way.
        // "translate 2" asks the configured server, since missing words stay empty.
        const int mode = words.size() > 1 && isDecimal(words[1]) ? numberOf(words[1]) : 0;
        const std::string address = words.size() > 2 ? words[2] : std::string();
        const std::string port = words.size() > 3 ? words[3] : std::string();
        std::string mappedAddress, mappedPort, changedAddress, changedPort;
        if (bindingRequest(mappedAddress, mappedPort, changedAddress, changedPort, address, port, mode)) {
            result = mappedAddress + ":" + mappedPort;
            if (!changedAddress.empty() && !changedPort.empty())
                result += " (changed -> " + changedAddress + ":" + changedPort + ")";
        } else {
            // Also the text when no server is set, when sending failed or when the answer held no
            // mapped address. The command itself was understood, so query still returns true.
            result = "timeout";
        }
        return true;
    }
    if (words[0] == "detect") {
        result = natTypeName(detectNatType());
        return true;
    }
    return protocol::query(words, result);
}

bool stun::translateAddress(std::string& address, int& port, const char* target, int targetPort)
{
    std::string mappedAddress, mappedPort, changedAddress, changedPort;
    // Port 0 and a null target become empty texts, which bindingRequest replaces with the
    // configured server. The caller's address and port are written only after success.
    const std::string portText = targetPort ? std::to_string(targetPort) : std::string();
    if (!bindingRequest(mappedAddress, mappedPort, changedAddress, changedPort, target ? target : "", portText, 0))
        return false;
    address = mappedAddress;
    port = numberOf(mappedPort);
    return true;
}

bool stun::sendBindingRequest(const std::string& address, const std::string& port, STUNAttrib* attribute)
{
    auto request = std::make_unique<STUNData>(stack.get());
    request->SetType(STUN_BINDING_REQUEST);
    request->SetAddress(address);
    request->SetPort(numberOf(port));
    // The message deletes its attributes when it goes, and bindingRequest keeps the original on
    // its stack, so a heap copy is handed over.
    if (attribute) request->AddAttribute(attribute->Clone());
    // Encode draws the transaction id, so it has to run before the request becomes pending and can
    // be compared with an answer.
    request->Encode();
    auto packet = std::make_unique<msg>();
    packet->setData(request->GetDataBytes(), int(request->GetDataLength()));
    packet->setL3Destination(address);
    packet->setL4Destination(port);
    {
        // Pending is set before sending, because the answer may arrive before down returns. The
        // lock ends with this block, since sendUp needs it to deliver that answer.
        std::lock_guard g(stateLock);
        pending = std::move(request);
    }
    return down(this, std::move(packet)) != 0;
}

bool stun::bindingRequest(std::string& mappedAddress, std::string& mappedPort, std::string& changedAddress,
                          std::string& changedPort, const std::string& serverAddressIn,
                          const std::string& serverPortIn, int mode)
{
    // Held across the wait, so at most one request is pending. sendUp must not take this mutex, or
    // it would be stuck until the wait it should end has run out.
    std::lock_guard one(requestLock);
    std::string address = serverAddressIn.empty() ? getServerAddress() : serverAddressIn;
    const std::string port = serverPortIn.empty() ? getServerPort() : serverPortIn;
    if (address.empty() || port.empty()) return false;
    if (auto* ipLayer = dynamic_cast<ip*>(findLower("ip"))) ipLayer->translateAddress(address);
    {
        // An answer may have come in for an earlier request although down reported a failure. Left
        // here, it would end the new wait at once with the wrong result.
        std::lock_guard g(stateLock);
        response.reset();
    }
    STUNAttrib change;
    STUNAttrib* attribute = nullptr;
    if (mode == 1 || mode == 2) {
        // Mode 1 sets both flags and goes out as the value 6, mode 2 sets the port flag only and
        // goes out as 2. Other modes send no CHANGE-REQUEST.
        change.SetChangeRequest(mode == 1, true);
        attribute = &change;
    }
    if (!sendBindingRequest(address, port, attribute)) {
        std::lock_guard g(stateLock);
        pending.reset();
        return false;
    }

    std::unique_ptr<STUNData> answer;
    {
        std::unique_lock g(stateLock);
        // The condition is tested before sleeping and after each wake-up, so an answer that beat
        // the wait is taken at once and a spurious wake-up sleeps on.
        responded.wait_for(g, std::chrono::milliseconds(waitMs.load()), [&] { return response != nullptr; });
        // From here on a late answer matches nothing in sendUp and is dropped.
        pending.reset();
        answer = std::move(response);
    }
    if (!answer) return false;
    // An answer without a mapped address ends the wait but still counts as a failure.
    bool result = false;
    if (STUNAttrib* mapped = answer->GetMappedAddress()) {
        mappedAddress = mapped->GetAddress();
        mappedPort = std::to_string(mapped->GetPort());
        result = true;
    }
    if (STUNAttrib* changed = answer->GetChangedAddress()) {
        changedAddress = changed->GetAddress();
        changedPort = std::to_string(changed->GetPort());
    } else {
        // detectNatType passes the same strings from test to test, so a value of an earlier answer
        // must not remain.
        changedAddress.clear();
        changedPort.clear();
    }
    return result;
}

int stun::sendUp(msg& packet)
{
    const int length = packet.getLength(-1);
    // A header whose length is no multiple of four or reaches past the datagram is no STUN
    // message (RFC 5389 6, 7.3): dropped without an answer.
    if (length >= 20) {
        const uint8_t* header = packet.getData(-1);
        // A declared length of 8 needs 28 bytes: a datagram of 27 is dropped, while one of 30 goes
        // on and its last two bytes are not decoded.
        const int declared = (header[2] << 8) | header[3];
        if (declared % 4 != 0 || 20 + declared > length) return 2;
    }
    auto message = std::make_unique<STUNData>(stack.get(), packet.getData(-1), length > 0 ? uint32_t(length) : 0);
    if (length <= 0 || !message->IsValid()) return 2;
    // Answers gets nothing but the two messages, so the sender must be stored in the message
    // before the comparison.
    message->SetSource(packet.getL3Source(), numberOf(packet.getL4Source()));
    {
        std::lock_guard g(stateLock);
        // The first answer wins. A repeated one is not stored while response is set, and being no
        // Binding request it is then dropped. After the move message is null, so the branch has to
        // return.
        if (pending && !response && STUNStack::Answers(message.get(), pending.get())) {
            response = std::move(message);
            responded.notify_all();
            return 2;
        }
    }
    if (message->GetType() == STUN_BINDING_REQUEST) {
        // A type is listed once, in the order of first appearance, even when the request repeats
        // it.
        std::vector<uint16_t> unknown;
        for (BasicObject* o = message->GetAttributes() ? message->GetAttributes()->GetFirst() : nullptr; o;
             o = o->GetNext()) {
            const uint16_t t = static_cast<STUNAttrib*>(o)->GetType();
            if (STUNAttrib::IsComprehensionRequiredUnknown(t) &&
                std::find(unknown.begin(), unknown.end(), t) == unknown.end())
                unknown.push_back(t);
        }
        if (unknown.empty())
            answerBindingRequest(*message, packet);
        else
            refuseUnknownAttributes(*message, packet, unknown);
    }
    return 2;
}

void stun::refuseUnknownAttributes(STUNData& request, msg& packet, const std::vector<uint16_t>& unknown)
{
    // RFC 5389 7.3.1: 420 with the types in UNKNOWN-ATTRIBUTES.
    const std::string sourceAddress = packet.getL3Source();
    const int sourcePort = numberOf(packet.getL4Source());
    STUNData answer(stack.get());
    answer.SetType(STUN_BINDING_ERROR_RESPONSE);
    // The client recognises its answer by the cookie and id, so both are echoed. They must be set
    // before Encode, which draws a new id when the first id word is 0.
    answer.SetTransactionId(request.GetCookieWord(), request.GetIdWord1(), request.GetIdWord2(), request.GetIdWord3());
    static const char reason[] = "Unknown Attribute";
    // Class 4, number 20, then the reason phrase.
    std::vector<uint8_t> code(4 + sizeof reason - 1, 0);
    // The value has 21 bytes, four for the code and 17 for the phrase without its closing zero.
    // SetRaw keeps 21 as the length, and Encode pads the value to 24.
    code[2] = 4;
    code[3] = 20;
    std::memcpy(code.data() + 4, reason, sizeof reason - 1);
    // The message owns the attribute from AddAttribute on and deletes it, so nothing is freed
    // here.
    auto* error = new STUNAttrib();
    error->SetRaw(0x0009, code);
    answer.AddAttribute(error);
    std::vector<uint8_t> types;
    for (uint16_t t : unknown) {
        // Two bytes for each type, high byte first. A single type gives a length of 2, and Encode
        // adds two zero bytes.
        types.push_back(uint8_t(t >> 8));
        types.push_back(uint8_t(t));
    }
    auto* list = new STUNAttrib();
    list->SetRaw(0x000A, types);
    answer.AddAttribute(list);
    answer.Encode();
    auto out = std::make_unique<msg>();
    out->setData(answer.GetDataBytes(), int(answer.GetDataLength()));
    out->setL3Destination(sourceAddress);
    out->setL4Destination(std::to_string(sourcePort));
    down(this, std::move(out));
}

std::string stun::ipAddressBelow(protocol* layer)
{
    protocol* ipLayer = layer ? layer->findLower("ip") : nullptr;
    return ipLayer ? ipLayer->getName() : std::string();
}

std::string stun::udpPortBelow(protocol* layer)
{
    protocol* udpLayer = layer ? layer->findLower("udp") : nullptr;
    if (!udpLayer) return std::string();
    const std::string name = udpLayer->getName();
    // The first slash splits the name, and what follows is returned without a check for digits.
    const size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

std::unique_ptr<STUNData> stun::answerBindingRequest(STUNData& request, msg& packet)
{
    bool changeIp = false, changePort = false;
    if (STUNAttrib* change = request.FindAttribute(STUN_ATTR_CHANGE_REQUEST)) {
        changeIp = change->GetChangeIp();
        changePort = change->GetChangePort();
    }
    const std::string sourceAddress = packet.getL3Source();
    const int sourcePort = numberOf(packet.getL4Source());
    auto answer = std::make_unique<STUNData>(stack.get());
    answer->SetType(STUN_BINDING_RESPONSE);
    answer->SetTransactionId(request.GetCookieWord(), request.GetIdWord1(), request.GetIdWord2(),
                             request.GetIdWord3());
    answer->SetAddress(sourceAddress);
    answer->SetPort(sourcePort);
    auto* mapped = new STUNAttrib();
    // A client that sent the magic cookie gets the masked form, which a NAT rewriting addresses in
    // payloads does not recognise. Other clients get the plain attribute.
    if (request.HasMagicCookie())
        mapped->SetXorMappedAddress(sourceAddress.c_str(), sourcePort);
    else
        mapped->SetMappedAddress(sourceAddress.c_str(), sourcePort);
    answer->AddAttribute(mapped);
    if (changeIp || changePort) {
        // Starts from the address and port the request was sent to, and partners replace the part
        // asked for. With both flags set but only a Diff_L3_STUN partner, the address becomes the
        // partner's and the port stays; without a fitting partner both stay.
        std::string changedAddress = packet.getL3Destination();
        std::string changedPort = packet.getL4Destination();
        {
            std::lock_guard g(partnerMutex());
            if (changeIp && changePort && partners[diffL3L4]) {
                changedAddress = ipAddressBelow(partners[diffL3L4]);
                changedPort = udpPortBelow(partners[diffL3L4]);
            } else if (changeIp && partners[diffL3]) {
                changedAddress = ipAddressBelow(partners[diffL3]);
            } else if (changePort && partners[diffL4]) {
                changedPort = udpPortBelow(partners[diffL4]);
            }
        }
        auto* changed = new STUNAttrib();
        changed->SetChangedAddress(changedAddress.c_str(), numberOf(changedPort));
        answer->AddAttribute(changed);
    }
    answer->Encode();
    auto out = std::make_unique<msg>();
    out->setData(answer->GetDataBytes(), int(answer->GetDataLength()));
    out->setL3Destination(sourceAddress);
    out->setL4Destination(std::to_string(sourcePort));
    down(this, std::move(out));
    return answer;
}

int stun::detectNatType()
{
    // At most four requests follow, and each one left unanswered costs the full response wait.
    std::string mapped1, port1, changed1, changedPort1;
    if (!bindingRequest(mapped1, port1, changed1, changedPort1, "", "", 0)) return STUN_NAT_UDP_BLOCKED;
    // True when the server saw exactly the address and port of the layers below, compared as text.
    const bool untranslated = ipAddressBelow(this) == mapped1 && udpPortBelow(this) == port1;
    const std::string changedAddress = changed1;

    std::string mapped, port, changed, changedP;
    // Test II asks for an answer from another address and port. If it comes through, nothing on
    // the way filters by sender, and only the translation decides between the two results.
    if (bindingRequest(mapped, port, changed, changedP, "", "", 1))
        return untranslated ? STUN_NAT_OPEN_INTERNET : STUN_NAT_FULL_CONE;
    // The address is unchanged but the unexpected sender was blocked, so there is a filter without
    // translation.
    if (untranslated) return STUN_NAT_SYMMETRIC_FIREWALL;

    mapped.clear();
    port.clear();
    if (!bindingRequest(mapped, port, changed, changedP, changedAddress, "", 0))
        return STUN_NAT_SYMMETRIC;
    // The mapping depends on the destination if one server address sees port 40000 and the other
    // sees 40001.
    if (mapped != mapped1 || port != port1) return STUN_NAT_SYMMETRIC;

    // Test III goes where test I went: asked at the changed port, a server would answer a change
    // of port from the port test I already opened, and every port-restricted mapping would pass.
    if (bindingRequest(mapped, port, changed, changedP, "", "", 2)) return STUN_NAT_RESTRICTED;
    // The mapping holds for both destinations, but an answer from a port that was not addressed
    // did not get through.
    return STUN_NAT_PORT_RESTRICTED;
}

} // namespace vq
