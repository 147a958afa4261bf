#pragma once
// The bottom "phy" layer of every layer graph: one network device. The base class drives a real
// Ethernet adapter through libpcap (immediate mode): one capture thread carries every captured
// frame up through the graph, and the frames the layers send down are injected. The interface is
// also the timer queue of the layers above it, and it can mirror its traffic to a second
// interface of the same interface list.
//
// Operating modes, decided by flags:
// - capture (default);
// - OS transport: the operating system carries the traffic; the layers above open system
//   sockets, captured frames only go up when a "wireshark" layer stands above, and nothing is
//   injected;
// - unbound (created by the agent's "phy" command): no capture thread, frames sent down are
//   dropped.
#include "core/eventTimer.h"
#include "core/localLock.h"
#include "core/msg.h"
#include "core/protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pcap;
struct pcap_pkthdr;

namespace vq {

class lowLevelIfList;
class radioDevice;

class lowLevelIf : public protocol, public eventTimer {
public:
    // Longest frame on the wire that the capture path passes up (Ethernet without FCS).
    static constexpr int maxWireFrame = 1514;
    // Frames of this size or more are never carried.
    static constexpr int maxFrame = 65536;
    static constexpr int snapshotLength = 2000;

    lowLevelIf();
    ~lowLevelIf() override;

    // An interface held by a shared reference whose release first stops the threads that carry
    // frames up (stopThreads), then destroys it: those threads call virtual operations of the
    // whole object, so they must end before any destructor runs.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* itf) {
            itf->stopThreads();
            delete itf;
        });
    }

    // ---- protocol slots ----------------------------------------------------------------
    void reset() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    // Takes the frame: transmits it and releases it, or hands it on to the Mirror interface.
    // 0 when the frame could not be transmitted (an unbound interface drops frames and
    // answers 1). Under queuedSends a frame for the open device of an interface without a
    // Mirror is queued instead, and 1 answered.
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    bool terminate() override;

    // While one lives, the frames that the calling thread sends down through an interface's
    // open device wait in the interface's send queue, and a thread of the interface's own
    // injects them in the order they were sent: the caller does not wait for the kernel,
    // whose transmission on a veth pair carries each frame through the whole receive path of
    // the peer. For lwIP's thread, which every connection of the process waits for. A frame
    // the device refuses later is logged and counted in Inject_Refused; a frame sent by any
    // other thread leaves after the queued ones. A full queue holds its sender up until there
    // is room: no frame is dropped.
    class queuedSends {
    public:
        explicit queuedSends(bool on);
        ~queuedSends();
        queuedSends(const queuedSends&) = delete;
        queuedSends& operator=(const queuedSends&) = delete;

    private:
        bool before;
    };

    // ---- own slots -------------------------------------------------------------------
    // Opens the capture device (snapshot 2000, promiscuous, 1 ms read time-out, immediate
    // mode); records the device name whatever the outcome.
    virtual bool open(const std::string& device);
    // Records the device and tells whether it can be opened as open would, but leaves it
    // closed: the device is opened when the interface listens or first transmits. The kernel
    // copies every frame of a device to each handle open on it, read or not, so an interface
    // that nobody uses keeps none. Closing the interface ends the offer.
    bool probe(const std::string& device);
    // Starts delivering frames (and the capture thread of a capture interface). False when the
    // device cannot be captured from: it is gone, or it cannot be opened again after its
    // capture loop ended by an error.
    virtual bool listen();
    // Ends the threads that carry frames up (the capture thread here; a subclass adds its
    // own). The interface keeps its upper layers; a later listen starts capturing again.
    virtual void stopThreads();
    // Injects bytes; false without a handle, in OS-transport mode, or when refused.
    virtual bool sendRaw(const uint8_t* bytes, int length);
    // A frame received from the device: passed up, and mirrored when a Mirror is set.
    virtual void onFrame(const uint8_t* bytes, int length);
    virtual std::string getPhyName();
    // The driver of a dongle or modem interface, for the radio layers above; none otherwise.
    virtual std::shared_ptr<radioDevice> getDevice() { return nullptr; }

    // ---- accessors -------------------------------------------------------------------
    std::vector<std::string>& getAddresses() { return addresses; }
    const std::string& getDeviceName() const { return deviceName; }
    void setDeviceName(const std::string& name) { deviceName = name; }
    bool isOsTransport() const { return osTransport.load(); }
    void setOsTransport(bool flag) { osTransport.store(flag); }
    bool isVirtualMedium() const { return virtualMedium; }
    // Name used by the agent's housekeeping for the same flag.
    bool isVirtual() const { return virtualMedium; }
    void setUnbound(bool flag) { unbound = flag; }
    bool isUnbound() const { return unbound; }
    // True for an interface without a device: nothing sent down it can leave. Tells the reason
    // of the send on this thread (protocol::noteSendFailure).
    bool refusesSends();
    void setIfList(lowLevelIfList* list) { ifList.store(list); }
    lowLevelIfList* getIfList() const { return ifList.load(); }
    bool isListening() const { return listening.load(); }
    bool isStopped() const { return stopped.load(); }
    using localThread::isRunning;
    // Stops delivery and forgets every upper layer; the next listen delivers again.
    void detachAll();
    void setHardwareAddress(const std::string& text) { hardwareAddress = text; }
    const std::string& getHardwareAddress() const { return hardwareAddress; }
    void setWireless(bool flag) { wireless = flag; }
    bool isWireless() const { return wireless; }
    std::string getMirror();
    int getFecLevel() const { return fecLevel; }
    bool getSendAcks() const { return sendAcks; }
    int32_t getQueueInDropped() const { return queueInDropped.load(); }
    uint32_t getInjectRefused() const { return injectRefused.load(); }

protected:
    // The interface that a Mirror name names, or none (also none for "None", for the interface
    // itself and without an interface list).
    std::shared_ptr<lowLevelIf> findMirror();
    // Hands a frame to the Mirror interface unless it already is a mirror copy; true when the
    // Mirror took it.
    bool passToMirror(std::unique_ptr<msg>& packet);
    void setVirtualMedium(bool flag) { virtualMedium = flag; }

    std::string mirrorName;   // under mirrorMutex: read on the capture thread
    std::mutex mirrorMutex;
    std::atomic<bool> mirrorNamed{false};   // mirrorName names an interface
    int32_t fecLevel = 1;
    bool sendAcks = false;
    bool firewallDetected = true;
    // Written under sendLock; read without it by the thread that opens and closes the device.
    std::atomic<pcap*> captureHandle{nullptr};
    std::atomic<lowLevelIfList*> ifList{nullptr};
    bool unbound = false;
    std::string deviceName;
    std::string hardwareAddress;
    bool wireless = false;
    std::mutex sendMutex;
    localLock sendLock;
    std::deque<std::unique_ptr<msg>> inQueue;   // under sendLock
    std::deque<std::unique_ptr<msg>> outQueue;  // attribute only
    std::vector<std::string> addresses;
    std::atomic<bool> listening{false};
    std::atomic<bool> osTransport{false};
    std::atomic<int32_t> queueInSize{250};
    int32_t queueOutSize = 250;
    std::atomic<int32_t> queueInDropped{0};
    int32_t queueOutDropped = 0;
    std::atomic<uint32_t> injectRefused{0};
    bool virtualMedium = false;
    std::atomic<bool> stopped{true};

private:
    static void captureThread(void* self);
    static void captureHandler(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes);
    void stopCapture();
    // A new activated capture handle for the device, or none with the reason in errorText
    // (PCAP_ERRBUF_SIZE bytes).
    static pcap* createHandle(const std::string& device, char* errorText);
    // The same, with the failure logged as an open that failed.
    pcap* createOrLog(const std::string& device);
    // The same for a device the scan tries: a failure is information, no error.
    pcap* probeHandle(const std::string& device);
    // The send queue: the frame is queued (true) unless the device is closed, in OS-transport
    // mode or has a Mirror; waits while the queue is full; starts the sender thread with the
    // first frame.
    bool queueFrame(std::unique_ptr<msg>& packet);
    // Injects every queued frame in order; the caller holds sendMutex.
    void transmitQueued();
    void senderLoop();
    // Lets the queue take frames again for a newly opened device.
    void openSendQueue();
    // Refuses further frames, lets the sender thread inject what is queued and waits for it.
    void closeSendQueue();
    // The injection of sendRaw; a refusal is noted as the calling thread's send failure only
    // when `report` is set.
    bool inject(const uint8_t* bytes, int length, bool report);

    static constexpr size_t sendQueueLimit = 256;
    // lwIP's thread wakes the sleeping sender at once when this many frames wait; fewer, when it
    // has nothing more to do for now.
    static constexpr size_t heldFramesLimit = 8;
    std::mutex queueMutex;
    // Shared with the wake-ups lwIP's thread holds until it waits (the interface may go first).
    std::shared_ptr<std::condition_variable> queueFilled = std::make_shared<std::condition_variable>();
    std::condition_variable roomMade;
    std::vector<std::unique_ptr<msg>> sendQueue;   // under queueMutex
    // Frames injected, released by the next queueing caller: on the thread that made them, whose
    // caches they return to.
    std::vector<std::unique_ptr<msg>> sentFrames;  // under queueMutex
    std::vector<std::unique_ptr<msg>> sending;     // under sendMutex
    bool queueOpen = false;                        // under queueMutex: a device takes frames
    bool senderWaiting = false;                    // under queueMutex
    bool waitingForRoom = false;                   // under queueMutex
    std::atomic<size_t> queuedFrames{0};           // sendQueue's size, read without the lock
    std::thread sender;                            // started and joined under queueMutex's rules
    // The capture loop ended by an error (not by stopCapture): the handle is of no further use.
    std::atomic<bool> captureFailed{false};
    // Under sendLock: probe found the device openable and nothing has opened or closed it since.
    bool openOnDemand = false;
};

// True when the first "phy" layer at or below the layer is an interface in OS-transport mode.
bool isPhyOsTransport(protocol* layer);

} // namespace vq
