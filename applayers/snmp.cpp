#include "applayers/snmp.h"

#include "applayers/snmpDatagram.h"

#include "core/msg.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "link/lowLevelIf.h"
#include "net/tcpLwipAccess.h"

#include "lwip/apps/snmp.h"
#include "lwip/apps/snmp_mib2.h"
#include "lwip/ip_addr.h"
#include "lwip/prot/iana.h"
#include "lwip/udp.h"

#include <cstdlib>

namespace vq {

namespace {

// What the agent reads, for the life of the process; changed and read only under lwIP's core
// lock.
struct agentStorage {
    bool started = false;
    std::string name, contact, description, location;
    uint16_t nameLength = 0, contactLength = 0, descriptionLength = 0, locationLength = 0;
    std::string community, communityTrap, communityWrite;
    snmp_obj_id enterprise{};
    // lwIP's receive callback of the agent's port, behind the datagram check.
    udp_recv_fn agentReceive = nullptr;
    void* agentArgument = nullptr;
};

agentStorage& storage()
{
    static agentStorage* s = new agentStorage();   // never freed: the agent outlives every layer
    return *s;
}

void keepText(std::string& slot, uint16_t& length, const std::string& text)
{
    slot = text.substr(0, snmp::maxText);
    length = uint16_t(slot.size());
}

// Every datagram to port 161 passes the check before lwIP's decoder reads it.
void checkedReceive(void*, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* address, u16_t port)
{
    agentStorage& s = storage();
    if (!p || !s.agentReceive) {
        if (p)
            pbuf_free(p);
        return;
    }
    std::vector<uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    std::string why;
    const snmpVerdict verdict = checkSnmpDatagram(bytes, why);
    if (verdict == snmpVerdict::drop) {
        pbuf_free(p);
        return;
    }
    if (verdict == snmpVerdict::rewritten)
        pbuf_take(p, bytes.data(), p->tot_len);
    s.agentReceive(s.agentArgument, pcb, p, address, port);
}

} // namespace

void snmp::startAgent()
{
    lwipCore core;
    agentStorage& s = storage();
    // sysUpTime counts from here (RFC 3418: since the agent was last re-initialised).
    vq_lwip_uptime_restart();
    if (s.started)
        return;
    snmp_init();
    s.started = true;
    for (struct udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
        if (pcb->local_port != LWIP_IANA_PORT_SNMP || pcb->recv == &checkedReceive)
            continue;
        s.agentReceive = pcb->recv;
        s.agentArgument = pcb->recv_arg;
        udp_recv(pcb, &checkedReceive, nullptr);
        break;
    }
}

snmp::snmp(const std::string& contact, const std::string& location, const std::string& description,
           const std::string& name)
    : protocol("snmp"), sysName(name), sysContact(contact), sysDescription(description), sysLocation(location)
{
}

snmp::~snmp() = default;

bool snmp::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool snmp::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }
int snmp::sendUp(msg&) { return 2; }
int snmp::getIndex(std::string&, msg&) { return 1; }

int snmp::sendDown(std::unique_ptr<msg> packet)
{
    protocol* below = getLower();
    if (!below || !packet)
        return 0;
    packet->setProtocol("snmp");
    return below->down(this, std::move(packet));
}

std::vector<uint32_t> snmp::enterpriseOid()
{
    std::lock_guard g(lock);
    return oid;
}

bool snmp::init()
{
    if (isPhyOsTransport(this)) {
        log(3, "%s: the agent needs the lwIP transport", "snmp::init");
        return false;
    }
    {
        std::lock_guard g(lock);
        // Under the enterprises arc: the agent encodes the first two sub-identifiers into one
        // byte, so drawn ones would go out corrupted. The rest are drawn, 0 to 256 each.
        oid = {1, 3, 6, 1, 4, 1};
        while (oid.size() < size_t(enterpriseLength))
            oid.push_back(uint32_t(rand15() * 256 / 32767));
    }
    applySettings();
    startAgent();
    return protocol::init();
}

bool snmp::applySettings()
{
    std::string name, contact, description, location, read, trap, write;
    std::vector<std::string> destinations;
    std::vector<uint32_t> identifier;
    {
        std::lock_guard g(lock);
        name = sysName;
        contact = sysContact;
        description = sysDescription;
        location = sysLocation;
        read = community;
        trap = communityTrap;
        write = communityWrite;
        destinations = trapDestinations;
        identifier = oid;
    }
    lwipCore core;
    agentStorage& s = storage();
    keepText(s.name, s.nameLength, name);
    keepText(s.contact, s.contactLength, contact);
    keepText(s.description, s.descriptionLength, description);
    keepText(s.location, s.locationLength, location);
    snmp_mib2_set_sysname_readonly(reinterpret_cast<const u8_t*>(s.name.c_str()), &s.nameLength);
    snmp_mib2_set_syslocation_readonly(reinterpret_cast<const u8_t*>(s.location.c_str()), &s.locationLength);
    snmp_mib2_set_syscontact_readonly(reinterpret_cast<const u8_t*>(s.contact.c_str()), &s.contactLength);
    snmp_mib2_set_sysdescr(reinterpret_cast<const u8_t*>(s.description.c_str()), &s.descriptionLength);
    s.community = read;
    s.communityTrap = trap;
    s.communityWrite = write;
    snmp_set_community(s.community.c_str());
    snmp_set_community_trap(s.communityTrap.c_str());
    snmp_set_community_write(s.communityWrite.c_str());
    snmp_set_auth_traps_enabled(0);
    if (!identifier.empty()) {
        s.enterprise.len = u8_t(identifier.size());
        for (size_t i = 0; i < identifier.size(); ++i)
            s.enterprise.id[i] = identifier[i];
        snmp_set_device_enterprise_oid(&s.enterprise);
    }
    // The agent has one trap destination: the first of the list.
    snmp_trap_dst_enable(0, 0);
    for (size_t i = 0; i < destinations.size() && i < SNMP_TRAP_DESTINATIONS; ++i) {
        ip_addr_t address;
        ip_addr_set_zero(&address);
        if (!ipaddr_aton(destinations[i].c_str(), &address))
            ip_addr_set_zero(&address);
        snmp_trap_dst_enable(u8_t(i), 1);
        snmp_trap_dst_ip_set(u8_t(i), &address);
    }
    return true;
}

bool snmp::set(const std::string& key, const std::string& value)
{
    bool own = true;
    {
        std::lock_guard g(lock);
        std::string* text = key == "SysName"          ? &sysName
                            : key == "SysContact"     ? &sysContact
                            : key == "SysDescription" ? &sysDescription
                            : key == "SysLocation"    ? &sysLocation
                            : key == "Community"      ? &community
                            : key == "CommunityTrap"  ? &communityTrap
                            : key == "CommunityWrite" ? &communityWrite
                                                      : nullptr;
        if (text && key.compare(0, 9, "Community") == 0 && value.size() > maxCommunity) {
            log(3, "%s: %s longer than %zu bytes refused", "snmp::set", key.c_str(), maxCommunity);
            return false;
        }
        if (text) {
            *text = value;
        } else if (key == "Trap_Destination") {
            trapDestinations.clear();
            splitList(value, trapDestinations);
        } else {
            own = false;
        }
    }
    // Every key hands all settings to the agent again; other keys then go to the base.
    applySettings();
    return own || protocol::set(key, value);
}

std::string snmp::getDefinition()
{
    std::lock_guard g(lock);
    return newCommandPrefix() + " " + idOf(getLower()) + " snmp " + quoteCommandWord(sysContact) + " " +
           quoteCommandWord(sysLocation) + " " + quoteCommandWord(sysDescription) + " " + quoteCommandWord(sysName);
}

std::string snmp::get()
{
    std::string text = protocol::get();
    if (!text.empty())
        text += "\n";
    const std::string id = getId();
    std::lock_guard g(lock);
    auto line = [&](const char* key, const std::string& value) {
        text += "set " + id + " " + key + " " + quoteCommandWord(value) + "\n";
    };
    if (!trapDestinations.empty()) {
        std::string joined;
        for (const std::string& d : trapDestinations)
            joined += (joined.empty() ? "" : ",") + d;
        line("Trap_Destination", joined);
    }
    line("Community", community);
    line("CommunityTrap", communityTrap);
    line("CommunityWrite", communityWrite);
    line("SysName", sysName);
    line("SysContact", sysContact);
    line("SysDescription", sysDescription);
    line("SysLocation", sysLocation);
    text.pop_back();
    return text;
}

bool snmp::query(const std::vector<std::string>& words, std::string& result)
{
    std::vector<std::string> parts = words;
    if (parts.size() == 1) {
        int count = 1;
        splitCommandLine(count, parts);
    }
    if (parts.size() == 2 && parts[0] == "SendGenericTrap" && !parts[1].empty() &&
        parts[1].find_first_not_of("0123456789") == std::string::npos && parts[1].size() < 10) {
        err_t sent;
        {
            lwipCore core;
            // With the device's enterprise identifier (sysObjectID), not that of the snmp group.
            sent = snmp_send_trap(nullptr, s32_t(std::atoi(parts[1].c_str())), 0, nullptr);
        }
        if (sent == ERR_OK) {
            result = "ok";
            return true;
        }
    }
    return protocol::query(words, result);
}

} // namespace vq
