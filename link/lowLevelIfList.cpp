#include "link/lowLevelIfList.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "link/lowLevelVirtualIf.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vq {

namespace {

// The link-layer type of a network interface (ARPHRD_*), -1 when it cannot be read. Asked of a
// socket, so the answer belongs to the calling thread's network namespace.
int linkTypeOf(int sock, const std::string& ifName, std::string* hardware) {
    if (ifName.empty() || ifName.size() >= IFNAMSIZ) return -1;
    ifreq request{};
    memcpy(request.ifr_name, ifName.c_str(), ifName.size());
    if (ioctl(sock, SIOCGIFHWADDR, &request) != 0) return -1;
    if (hardware) *hardware = bytesToHexText(reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data), 6);
    return request.ifr_hwaddr.sa_family;
}

bool isWirelessInterface(int sock, const std::string& ifName) {
    if (ifName.empty() || ifName.size() >= IFNAMSIZ) return false;
    // The wireless-extensions name request; it succeeds only on IEEE 802.11 interfaces. Its
    // request record starts with the interface name and is smaller than ifreq.
    constexpr unsigned long wirelessNameRequest = 0x8B01;
    ifreq request{};
    memcpy(request.ifr_name, ifName.c_str(), ifName.size());
    return ioctl(sock, wirelessNameRequest, &request) == 0;
}

bool isTunnelType(int type) {
    switch (type) {
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:   // ARPHRD_IP6GRE
    case ARPHRD_LOOPBACK:
        return true;
    default:
        return false;
    }
}

// "aabbccddeeff" -> "aa:bb:cc:dd:ee:ff".
std::string pairsJoined(const std::string& digits) {
    std::string text;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        if (!text.empty()) text += ":";
        text += digits.substr(i, 2);
    }
    return text;
}

struct socketHolder {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~socketHolder() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

lowLevelIfList::lowLevelIfList() : baseObject("iflist") {
    srand15(unsigned(time(nullptr)));
}

lowLevelIfList::~lowLevelIfList() {
    endProbes();
    // Interfaces that others still hold must not look for mirrors in a list that is gone.
    for (const auto& itf : snapshot()) itf->setIfList(nullptr);
}

void lowLevelIfList::push(std::shared_ptr<lowLevelIf> itf) {
    std::lock_guard g(listMutex);
    interfaces.push_back(std::move(itf));
}

std::vector<std::shared_ptr<lowLevelIf>> lowLevelIfList::snapshot() {
    std::lock_guard g(listMutex);
    return interfaces;
}

size_t lowLevelIfList::size() {
    std::lock_guard g(listMutex);
    return interfaces.size();
}

void lowLevelIfList::stopInterfaces() {
    endProbes();
    for (const auto& itf : snapshot()) itf->stopThreads();
}

std::vector<lowLevelIfList::hostAdapter> lowLevelIfList::systemHostAdapters() {
    std::vector<hostAdapter> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    socketHolder sock;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (entry->ifa_flags & IFF_LOOPBACK) continue;
        hostAdapter adapter;
        int type = sock.fd >= 0 ? linkTypeOf(sock.fd, entry->ifa_name, &adapter.hardware) : -1;
        if (isTunnelType(type)) continue;
        char text[INET_ADDRSTRLEN] = "";
        auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        adapter.address = text;
        adapter.wireless = sock.fd >= 0 && isWirelessInterface(sock.fd, entry->ifa_name);
        // An alias label ("eth0:1") names the interface before the colon.
        adapter.interface = entry->ifa_name;
        adapter.interface.erase(std::min(adapter.interface.find(':'), adapter.interface.size()));
        result.push_back(adapter);
    }
    freeifaddrs(list);
    return result;
}

void lowLevelIfList::adopt(lowLevelIf& itf) {
    itf.setIfList(this);
    if (eventCallback) itf.setEventCallback(eventCallback, eventUserData);
    itf.setLogFileName(getLogFileName());
    itf.setLogFile(getLogFile());
    itf.setLogLevel(getLogLevel());
}

namespace {

// The Ethernet devices of a capture library listing: the layers above a capture interface
// speak Ethernet.
std::vector<pcap_if_t*> ethernetDevices(pcap_if_t* devices) {
    socketHolder sock;
    std::vector<pcap_if_t*> ethernet;
    for (pcap_if_t* d = devices; d; d = d->next) {
        if (!d->name || (d->flags & PCAP_IF_LOOPBACK)) continue;
        if (sock.fd >= 0 && linkTypeOf(sock.fd, d->name, nullptr) == ARPHRD_ETHER) ethernet.push_back(d);
    }
    return ethernet;
}

struct deviceListing {
    pcap_if_t* devices = nullptr;
    ~deviceListing() {
        if (devices) pcap_freealldevs(devices);
    }
};

} // namespace

void lowLevelIfList::addHostInterfaces(const std::vector<hostAdapter>& hosts, const std::vector<pcap_if_t*>& ethernet,
                                       const progressFn& progress) {
    socketHolder sock;
    const int count = int(ethernet.size());
    for (int n = 0; n < count; ++n) {
        pcap_if_t* device = ethernet[size_t(n)];
        if (findByName(device->name)) continue;
        log(7, "%s: (%d) found %s [%s]", "lowLevelIfList::findAllDevs", n, device->name,
            device->description ? device->description : "");
        auto itf = lowLevelIf::make<lowLevelIf>();
        adopt(*itf);
        itf->init();
        itf->setTag(device->name);
        // Every device reports its own hardware address, with or without an IPv4 address; a
        // host adapter record of one of its addresses still has the last word.
        std::string ownHardware;
        if (sock.fd >= 0 && linkTypeOf(sock.fd, device->name, &ownHardware) >= 0)
            itf->setHardwareAddress(pairsJoined(ownHardware));
        itf->setWireless(sock.fd >= 0 && isWirelessInterface(sock.fd, device->name));
        for (pcap_addr_t* a = device->addresses; a; a = a->next) {
            if (!a->addr || a->addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = "";
            auto* address = reinterpret_cast<const sockaddr_in*>(a->addr);
            if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) || !*text) continue;
            log(7, "%s: found address %s [%s]", "lowLevelIfList::findAllDevs", text, device->name);
            itf->getAddresses().push_back(text);
            auto host = std::find_if(hosts.begin(), hosts.end(), [&](const hostAdapter& h) {
                return h.address == text && (h.interface.empty() || h.interface == device->name);
            });
            if (host != hosts.end()) {
                itf->setHardwareAddress(pairsJoined(host->hardware));
                itf->setWireless(host->wireless);
            }
        }
        if (itf->probe(device->name)) {
            scannedNames.insert(device->name);
            push(itf);
        }
        if (progress) progress(50 + (n * 20) / count);
    }

    for (const hostAdapter& host : hosts) {
        if (host.address.empty() || host.address == "0.0.0.0") continue;
        // An interface that went away since the host's adapters were read is no adapter now.
        if (!host.interface.empty() && if_nametoindex(host.interface.c_str()) == 0) continue;
        std::vector<std::shared_ptr<lowLevelIf>> listed = snapshot();
        bool carried = std::any_of(listed.begin(), listed.end(), [&](const std::shared_ptr<lowLevelIf>& i) {
            const auto& a = i->getAddresses();
            return std::find(a.begin(), a.end(), host.address) != a.end();
        });
        if (carried) continue;
        std::string ifName = "Virtual_If_" + host.address;
        std::replace(ifName.begin() + 11, ifName.end(), '.', '_');
        auto itf = lowLevelIf::make<lowLevelIf>();
        itf->setIfList(this);
        itf->init();
        itf->setOsTransport(true);
        adopt(*itf);
        itf->setTag(ifName);
        itf->getAddresses().push_back(host.address);
        // There is no such capture device; the interface only records its name.
        itf->open(ifName);
        itf->setHardwareAddress(pairsJoined(host.hardware));
        itf->setWireless(host.wireless);
        scannedNames.insert(ifName);
        push(itf);
    }
}

bool lowLevelIfList::findAllDevs(bool virtualMedia, const progressFn& progress) {
    std::lock_guard scanning(scanMutex);
    auto report = [&](int percent) {
        if (progress) progress(percent);
    };
    report(10);
    std::vector<hostAdapter> hosts = adapterSource ? adapterSource() : systemHostAdapters();

    report(25);
    deviceListing listing;
    char errorText[PCAP_ERRBUF_SIZE] = "";
    if (pcap_findalldevs(&listing.devices, errorText) != 0) {
        log(3, "%s: failed to obtained all devices", "lowLevelIfList::findAllDevs");
        return false;
    }
    std::vector<pcap_if_t*> ethernet = ethernetDevices(listing.devices);
    report(50);
    addHostInterfaces(hosts, ethernet, progress);

    if (virtualMedia) {
        std::vector<std::pair<std::shared_ptr<lowLevelIf>, const char*>> media = {
            {lowLevelIf::make<lowLevelVirtual802154If>(), "Virtual-IEEE802-15-4"},
            {lowLevelIf::make<lowLevelEthernetIf>(), "Virtual-Ethernet"},
            {lowLevelIf::make<lowLevelVirtualBLEIf>(), "Virtual-BLE"},
            {lowLevelIf::make<lowLevelVirtualLoRaIf>(), "Virtual-LoRa"},
            {lowLevelIf::make<lowLevelVirtualNBIoTIf>(), "Virtual-NB-IoT"},
            {lowLevelIf::make<lowLevelVirtual4GIf>(), "Virtual-4G"},
            {lowLevelIf::make<lowLevelVirtual5GIf>(), "Virtual-5G"},
        };
        for (auto& [itf, mediumName] : media) {
            adopt(*itf);
            itf->init();
            itf->setHardwareAddress(mediumName);
            itf->setTag(mediumName);
            itf->setWireless(false);
            itf->open(mediumName);
            push(itf);
        }
    }

    if (!backgroundProbing) {
        findDeviceInterfaces(progress);
        return true;
    }
    // Slow serial probes never hold up the caller: the devices join the list as they answer.
    endProbes();
    {
        std::lock_guard g(probeMutex);
        probesDone = false;
    }
    stopProbes = false;
    prober = std::thread([this] {
        prepareThreadSignalStack();
        findDeviceInterfaces(nullptr);
        {
            std::lock_guard g(probeMutex);
            probesDone = true;
        }
        probesEnded.notify_all();
    });
    return true;
}

bool lowLevelIfList::waitDeviceProbes(int timeoutMs) {
    std::unique_lock g(probeMutex);
    return probesEnded.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return probesDone; });
}

bool lowLevelIfList::isProbing() {
    std::lock_guard g(probeMutex);
    return !probesDone;
}

void lowLevelIfList::endProbes() {
    stopProbes = true;
    if (prober.joinable()) prober.join();
}

bool lowLevelIfList::rescan(bool dropVanished) {
    std::lock_guard scanning(scanMutex);
    std::vector<hostAdapter> hosts = adapterSource ? adapterSource() : systemHostAdapters();
    deviceListing listing;
    char errorText[PCAP_ERRBUF_SIZE] = "";
    if (pcap_findalldevs(&listing.devices, errorText) != 0) {
        log(3, "%s: failed to obtained all devices", "lowLevelIfList::rescan");
        return false;
    }
    std::vector<pcap_if_t*> ethernet = ethernetDevices(listing.devices);

    // What a scan made and is gone now leaves, unless a layer still uses it. Decided on a
    // snapshot: asking an interface for its layers takes its own lock, never under the list's.
    std::vector<std::shared_ptr<lowLevelIf>> gone;
    for (const std::shared_ptr<lowLevelIf>& itf : dropVanished ? snapshot() : std::vector<std::shared_ptr<lowLevelIf>>()) {
        const std::string name = itf->getDeviceName();
        if (!scannedNames.count(name)) continue;
        bool present;
        if (itf->isOsTransport() && name.rfind("Virtual_If_", 0) == 0) {
            const std::string address = itf->getAddresses().empty() ? std::string() : itf->getAddresses()[0];
            present = std::any_of(hosts.begin(), hosts.end(), [&](const hostAdapter& h) { return h.address == address; });
        } else {
            present = std::any_of(ethernet.begin(), ethernet.end(), [&](pcap_if_t* d) { return name == d->name; });
        }
        if (present || itf->isListening() || !itf->getUppers().empty()) continue;
        log(7, "%s: %s is gone", "lowLevelIfList::rescan", name.c_str());
        scannedNames.erase(name);
        gone.push_back(itf);
    }
    {
        std::lock_guard g(listMutex);
        for (const auto& itf : gone)
            interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), itf), interfaces.end());
    }
    // Released outside the list's lock: the last release ends the interface's threads.
    for (const auto& itf : gone) itf->setIfList(nullptr);
    gone.clear();

    addHostInterfaces(hosts, ethernet, nullptr);
    return true;
}

void lowLevelIfList::setInterfaceEventCallback(protocol::eventCallbackFn callback, void* userData) {
    eventCallback = std::move(callback);
    eventUserData = userData;
    for (const auto& itf : snapshot()) itf->setEventCallback(eventCallback, eventUserData);
}

std::shared_ptr<lowLevelIf> lowLevelIfList::getAt(int index) {
    std::lock_guard g(listMutex);
    if (index < 0 || size_t(index) >= interfaces.size()) return nullptr;
    return interfaces[size_t(index)];
}

std::shared_ptr<lowLevelIf> lowLevelIfList::findByName(const std::string& text) {
    std::lock_guard g(listMutex);
    for (const auto& itf : interfaces) {
        std::string plain = itf->getDeviceName();
        removeChar(plain, '\\');
        if (plain == text || itf->getDeviceName() == text) return itf;
    }
    return nullptr;
}

void lowLevelIfList::append(std::shared_ptr<lowLevelIf> itf) {
    if (!itf) return;
    itf->setIfList(this);
    push(std::move(itf));
}

std::string lowLevelIfList::listing(bool all) {
    std::string text;
    for (int i = 0;; ++i) {
        std::shared_ptr<lowLevelIf> itf = getAt(i);
        if (!itf) break;
        if (itf->isVirtualMedium() && !all) continue;
        char head[32];
        snprintf(head, sizeof head, "%d ", i);
        if (!text.empty()) text += "\n";
        text += head + itf->getDeviceName() + " [" + itf->describe() + "]";
    }
    return text;
}

} // namespace vq
