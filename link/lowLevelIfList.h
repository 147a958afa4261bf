#pragma once
// The agent's inventory of link interfaces: one interface per Ethernet capture device, one
// OS-only "Virtual_If_" interface per host address that no capture device carries, and (when
// wanted) the seven virtual media, in this order. The list owns the interfaces.
#include "core/baseObject.h"
#include "core/loggingIf.h"
#include "link/lowLevelIf.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct pcap_if;

namespace vq {

class lowLevelIfList : public loggingIf, public baseObject {
public:
    using progressFn = std::function<void(int percent)>;

    // One IPv4 address of a host adapter, as the enumeration matches it against the devices.
    struct hostAdapter {
        std::string address;    // dotted decimal
        std::string hardware;   // hexadecimal digits, two per byte, no separators
        bool wireless = false;  // an IEEE 802.11 adapter
        // The interface that carries the address. Several interfaces may carry the same
        // address: a named record speaks only for its own interface. Empty: any device with the
        // address.
        std::string interface = std::string();
    };
    using hostAdapterSource = std::function<std::vector<hostAdapter>()>;

    lowLevelIfList();
    ~lowLevelIfList() override;
    lowLevelIfList(const lowLevelIfList&) = delete;
    lowLevelIfList& operator=(const lowLevelIfList&) = delete;

    std::string getLogName() override { return name; }

    // Builds the list; false only when the capture library cannot list its devices. With
    // background probing the radio devices join the list from a thread of its own after this
    // returns (progress then ends at 70).
    bool findAllDevs(bool virtualMedia, const progressFn& progress);
    void setBackgroundProbing(bool flag) { backgroundProbing = flag; }
    // True once the radio devices are probed; waits at most the given time for the probes.
    bool waitDeviceProbes(int timeoutMs);
    bool isProbing();
    // Reads the host's capture devices and addresses again. Devices and addresses that appeared
    // since join at the end of the list; an interface found by a scan whose device or address is
    // gone leaves it when no layer uses it (none above it, not listening), and only with
    // dropVanished: the caller vouches that no layer is being put on an interface meanwhile. The
    // interfaces that stay keep their places relative to each other. False when the devices
    // cannot be listed.
    bool rescan(bool dropVanished = true);
    // Given to every interface that joins the list (scans and probes alike).
    void setInterfaceEventCallback(protocol::eventCallbackFn callback, void* userData);
    std::shared_ptr<lowLevelIf> getAt(int index);
    // The first interface whose device name, with every backslash removed or unchanged, is the text.
    std::shared_ptr<lowLevelIf> findByName(const std::string& text);
    size_t size();

    // Appends an interface made elsewhere (the agent's "phy" command). The list is read on the
    // capture threads (Mirror look-ups) while the agent appends, so every access is locked.
    void append(std::shared_ptr<lowLevelIf> itf);
    // Stops the radio probes, then the threads of every interface that carry frames up (before
    // the layers above go).
    void stopInterfaces();

    // The agent's interface listing: one line "%d %s [%s]" per interface (index, device name,
    // description), virtual media only when all are asked for; lines joined by line feeds.
    std::string listing(bool all);

    // The IPv4 addresses of the host's adapters (loopback and tunnels skipped). Replaceable so
    // that the matching of adapters against devices can be exercised with chosen addresses.
    static std::vector<hostAdapter> systemHostAdapters();
    void setHostAdapterSource(hostAdapterSource source) { adapterSource = std::move(source); }

    // The serial ports probed for radio devices: the system's serial ports unless set; an empty
    // list probes nothing.
    void setSerialPorts(std::optional<std::vector<std::string>> ports) { serialPorts = std::move(ports); }

protected:
    // Radio dongles, modules and modems on serial and USB ports join the list here; they are
    // probed after the virtual media, reporting progress 70 to 90 port by port.
    virtual void findDeviceInterfaces(const progressFn& progress);

private:
    void adopt(lowLevelIf& itf);
    // The Ethernet capture devices and the OS-only interfaces of host addresses that no device
    // carries, each unless an interface of its name is listed already.
    void addHostInterfaces(const std::vector<hostAdapter>& hosts, const std::vector<::pcap_if*>& ethernet,
                           const progressFn& progress);
    void endProbes();
    void push(std::shared_ptr<lowLevelIf> itf);
    std::vector<std::shared_ptr<lowLevelIf>> snapshot();
    // Enters a dongle, module or modem interface under its phy name and class counter.
    void registerDevice(const std::shared_ptr<lowLevelIf>& itf, const std::string& port, int counter);

    std::mutex listMutex;   // leaf lock: guards `interfaces`
    std::vector<std::shared_ptr<lowLevelIf>> interfaces;
    hostAdapterSource adapterSource;
    std::optional<std::vector<std::string>> serialPorts;
    protocol::eventCallbackFn eventCallback;
    void* eventUserData = nullptr;

    std::mutex scanMutex;                // one scan at a time; taken before listMutex
    std::set<std::string> scannedNames;  // interfaces a scan made: the ones a rescan may drop

    bool backgroundProbing = false;
    std::thread prober;
    std::atomic<bool> stopProbes{false};
    std::mutex probeMutex;               // guards probesDone
    std::condition_variable probesEnded;
    bool probesDone = true;
};

} // namespace vq
