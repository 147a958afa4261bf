#include "link/lowLevelIf.h"

#include "core/util/heldWakes.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "link/lowLevelIfList.h"

#include <net/if.h>
#include <pcap/pcap.h>
#include <pthread.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace vq {

namespace {

// Set while the thread's frames may wait in the interfaces' send queues (queuedSends).
thread_local bool queueingThread = false;

} // namespace

lowLevelIf::queuedSends::queuedSends(bool on) : before(queueingThread) {
    queueingThread = on;
}

lowLevelIf::queuedSends::~queuedSends() {
    queueingThread = before;
}

lowLevelIf::lowLevelIf() : protocol("phy") {
    // Every sendDown books the frame it puts on the wire: a frame sent into the interface by
    // nobody is not booked as it enters as well.
    setCountsOwnSends(true);
    detachAll();
    lowLevelIf::reset();
    osTransport = false;
}

lowLevelIf::~lowLevelIf() {
    // Timer callbacks of the layers above may use this object: none may fire from here on.
    clearEvents();
    // Interfaces made with make() have stopped their threads before any destructor ran; this
    // covers the others.
    stopCapture();
}

void lowLevelIf::stopThreads() {
    stopCapture();
}

// ---- protocol slots ----------------------------------------------------------------------

void lowLevelIf::reset() {
    protocol::reset();
    queueInSize = 250;
    queueOutSize = 250;
    queueInDropped = 0;
    queueOutDropped = 0;
    firewallDetected = true;
}

std::string lowLevelIf::get() {
    std::string text = protocol::get();
    if (!text.empty()) text += "\n";
    const std::string id = getId();
    auto line = [&](const char* verb, const char* key, const std::string& value) {
        text += verb;
        text += " " + id + " " + key + " " + value + "\n";
    };
    line("set", "Queue_In_Size", std::to_string(queueInSize.load()));
    line("set", "Queue_Out_Size", std::to_string(queueOutSize));
    line("set", "FEC_Level", std::to_string(fecLevel));
    line("set", "Send_Acks", sendAcks ? "1" : "0");
    line("set", "Mirror", getMirror());
    line("read", "Firewall_Detected", firewallDetected ? "1" : "0");
    line("read", "OS_Transport", osTransport ? "1" : "0");
    return text;
}

bool lowLevelIf::set(const std::string& key, const std::string& value) {
    if (key == "OS_Transport") {
        osTransport = value == "1";
        log(3, "%s: setting os transport %d", "lowLevelIf::set", osTransport ? 1 : 0);
        return true;
    }
    if (key == "Queue_In_Size") {
        queueInSize = toInt(value.c_str());
        return true;
    }
    if (key == "Queue_Out_Size") {
        queueOutSize = toInt(value.c_str());
        return true;
    }
    if (key == "FEC_Level") {
        fecLevel = toInt(value.c_str());
        return true;
    }
    if (key == "Mirror") {
        // A Mirror that leads back to this interface would pass frames round without end.
        lowLevelIfList* list = ifList.load();
        if (value != "None" && list) {
            std::shared_ptr<lowLevelIf> target = list->findByName(value);
            if (target.get() == this) {
                log(3, "%s: mirror %s refused: it is this interface", "lowLevelIf::set", value.c_str());
                return false;
            }
            if (target) {
                std::shared_ptr<lowLevelIf> back = target->findMirror();
                if (back.get() == this) {
                    log(3, "%s: mirror %s refused: it mirrors back to this interface", "lowLevelIf::set",
                        value.c_str());
                    return false;
                }
            }
        }
        std::lock_guard guard(mirrorMutex);
        mirrorName = value;
        mirrorNamed = !value.empty() && value != "None";
        return true;
    }
    if (key == "Send_Acks") {
        sendAcks = toInt(value.c_str()) != 0;
        return true;
    }
    return protocol::set(key, value);
}

std::string lowLevelIf::describe() {
    std::string text = protocol::describe() + " (";
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i) text += ",";
        text += addresses[i];
    }
    text += "/";
    text += hardwareAddress.empty() ? std::string("00:00:00:00:00:00") : hardwareAddress;
    text += "/";
    text += wireless ? "1" : "0";
    text += ")";
    return text;
}

bool lowLevelIf::getStats(std::string& result, const std::string& statName) {
    if (protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nQueue_In_Dropped\nQueue_Out_Dropped\nInject_Refused";
        return true;
    }
    if (statName == "Queue_In_Dropped") {
        result = std::to_string(queueInDropped.load());
        return true;
    }
    if (statName == "Queue_Out_Dropped") {
        result = std::to_string(queueOutDropped);
        return true;
    }
    if (statName == "Inject_Refused") {
        result = std::to_string(injectRefused.load());
        return true;
    }
    return false;
}

bool lowLevelIf::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool lowLevelIf::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int lowLevelIf::sendUp(msg&) {
    return 1;
}

int lowLevelIf::getIndex(std::string&, msg&) {
    return 2;
}

std::string lowLevelIf::getDefinition() {
    if (unbound) return newCommandPrefix() + " phy " + commandWord(deviceName);
    if (listening) return std::string("activate if ") + (osTransport ? "1" : "0") + " " + quoteCommandWord(deviceName);
    return std::string();
}

bool lowLevelIf::init() {
    if (!sendLock.isCreated()) sendLock.create();
    return true;
}

bool lowLevelIf::close() {
    if (osTransport) {
        osTransport = false;
        return true;
    }
    stopCapture();
    return true;
}

bool lowLevelIf::terminate() {
    return true;
}

std::string lowLevelIf::getPhyName() {
    return "phy";
}

// ---- device ------------------------------------------------------------------------

pcap* lowLevelIf::createHandle(const std::string& device, char* errorText) {
    pcap_t* handle = pcap_create(device.c_str(), errorText);
    bool ok = handle && pcap_set_snaplen(handle, snapshotLength) == 0 && pcap_set_promisc(handle, 1) == 0 &&
              pcap_set_timeout(handle, 1) == 0 && pcap_set_immediate_mode(handle, 1) == 0;
    if (ok) {
        int status = pcap_activate(handle);
        // Warnings (positive values) leave a usable handle; errors do not.
        ok = status >= 0;
        if (!ok) snprintf(errorText, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(handle));
    }
    if (!ok && handle) {
        pcap_close(handle);
        handle = nullptr;
    }
    return handle;
}

pcap* lowLevelIf::createOrLog(const std::string& device) {
    char errorText[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = createHandle(device, errorText);
    if (!handle) {
        log(3, "%s: failed to open device %s", "lowLevelIf::open", device.c_str());
        log(7, "%s: %s", "lowLevelIf::open", errorText);
    }
    return handle;
}

pcap* lowLevelIf::probeHandle(const std::string& device) {
    char errorText[PCAP_ERRBUF_SIZE] = "";
    pcap_t* handle = createHandle(device, errorText);
    // Nobody asked for this device: the scan tried every device the system lists.
    if (!handle) log(8, "%s: %s is not listed (%s)", "lowLevelIf::probe", device.c_str(), errorText);
    return handle;
}

bool lowLevelIf::open(const std::string& device) {
    deviceName = device;
    setName(device);
    pcap_t* handle = createOrLog(device);
    if (!handle) return false;
    stopCapture();
    sendLock.lock();
    captureHandle = handle;
    sendLock.unlock();
    openSendQueue();
    log(7, "%s: device %s opened", "lowLevelIf::open", device.c_str());
    return true;
}

bool lowLevelIf::probe(const std::string& device) {
    deviceName = device;
    setName(device);
    pcap_t* handle = probeHandle(device);
    if (!handle) return false;
    pcap_close(handle);
    sendLock.lock();
    openOnDemand = true;
    sendLock.unlock();
    return true;
}

bool lowLevelIf::listen() {
    stopped = false;
    // A capture whose device went away meanwhile is over, whether or not its loop noticed.
    if (listening && !unbound && captureHandle && !deviceName.empty() &&
        getTag().find("Virtual_If_") == std::string::npos && if_nametoindex(deviceName.c_str()) == 0)
        stopCapture();
    if (listening) {
        log(3, "%s: %s already listening", "lowLevelIf::listen", deviceName.c_str());
        return true;
    }
    if (osTransport) log(3, "%s: %s transport is OS based", "lowLevelIf::listen", deviceName.c_str());
    setPriority(2);
    if (getTag().find("Virtual_If_") != std::string::npos) {
        listening = true;
        log(7, "%s: virtual itf", "lowLevelIf::listen");
        return true;
    }
    if (!unbound) {
        // A loop that ended by itself leaves its finished thread to be collected.
        if (localThread::isRunning()) localThread::join();
        // A device that went away, or whose capture loop failed, is opened afresh; a device
        // that cannot be opened is not listened on.
        if (captureHandle && (captureFailed || if_nametoindex(deviceName.c_str()) == 0)) stopCapture();
        if (!captureHandle && !deviceName.empty()) open(deviceName);
        if (!captureHandle) {
            log(3, "%s: %s is not open", "lowLevelIf::listen", deviceName.c_str());
            return false;
        }
        captureFailed = false;
        listening = true;
        if (!start(&lowLevelIf::captureThread, this)) {
            listening = false;
            log(3, "%s: failed to start thread %s", "lowLevelIf::listen", deviceName.c_str());
            return false;
        }
    } else {
        listening = true;
    }
    log(7, "%s: main thread %s started", "lowLevelIf::listen", deviceName.c_str());
    return true;
}

void lowLevelIf::captureThread(void* self) {
    auto* itf = static_cast<lowLevelIf*>(self);
    int result = pcap_loop(itf->captureHandle, -1, &lowLevelIf::captureHandler, reinterpret_cast<unsigned char*>(itf));
    // -2: broken off by stopCapture; anything else ended the capture by itself.
    if (result != -2) {
        itf->captureFailed = true;
        itf->log(3, "%s: capture on %s ended: %s", "lowLevelIf::captureThread", itf->deviceName.c_str(),
                 result == -1 ? pcap_geterr(itf->captureHandle) : "no more frames");
    }
    itf->listening = false;
}

void lowLevelIf::captureHandler(unsigned char* user, const pcap_pkthdr* header, const unsigned char* bytes) {
    auto* itf = reinterpret_cast<lowLevelIf*>(user);
    if (itf->osTransport) {
        std::vector<protocol*> captureLayers;
        itf->collectUpper("wireshark", captureLayers, true);
        if (captureLayers.empty()) return;
    }
    if (itf->stopped) return;
    if (header->len > uint32_t(maxWireFrame)) return;
    // Never read past what was captured, even when the wire length says more.
    uint32_t length = header->caplen < header->len ? header->caplen : header->len;
    itf->onFrame(bytes, int(length));
}

void lowLevelIf::stopCapture() {
    // A device closed on purpose is not opened again by the next frame sent.
    sendLock.lock();
    openOnDemand = false;
    sendLock.unlock();
    if (!captureHandle) return;
    pcap_breakloop(captureHandle);
    if (localThread::isRunning()) localThread::join();
    listening = false;
    // What was queued leaves before the handle goes.
    closeSendQueue();
    // Senders on other threads (timer ticks, other stacks) use the handle under the send lock.
    sendLock.lock();
    pcap_close(captureHandle);
    captureHandle = nullptr;
    sendLock.unlock();
}

// ---- frame paths ---------------------------------------------------------------------

void lowLevelIf::onFrame(const uint8_t* bytes, int length) {
    if (length < 0 || length >= maxFrame) return;
    auto frame = std::make_unique<msg>();
    logHex(9, bytes, length, 0, 0);
    frame->setData(bytes, length);
    in(std::move(frame), true);

    if (std::shared_ptr<lowLevelIf> mirror = findMirror()) {
        auto copy = std::make_unique<msg>();
        copy->setData(bytes, length);
        // Marks the copy as coming from an interface, so that it is not mirrored once more.
        copy->setOrigin(this);
        mirror->sendDown(std::move(copy));
    }
}

bool lowLevelIf::refusesSends() {
    if (!unbound) return false;
    noteSendFailure("interface " + deviceName + " has no device behind it");
    return true;
}

int lowLevelIf::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 1;
    // An interface without a device carries nothing: the frame is dropped and reported as not sent.
    if (refusesSends()) return 0;
    int length = packet->getLength(-1);
    log(7, "%s: %s sends len = %d", "lowLevelIf::sendDown", "phy", length);
    if (length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    countDown(*packet);
    if (queueingThread && queueFrame(packet)) return 1;
    bool sent;
    {
        std::lock_guard guard(sendMutex);
        // Frames queued before this one leave first.
        transmitQueued();
        sent = sendRaw(packet->getData(-1), length);
    }
    passToMirror(packet);
    return sent ? 1 : 0;
}

bool lowLevelIf::sendRaw(const uint8_t* bytes, int length) {
    return inject(bytes, length, true);
}

bool lowLevelIf::inject(const uint8_t* bytes, int length, bool report) {
    // The handle is tested under the send lock: closing the interface releases it under that lock.
    const bool locked = sendLock.lock();
    bool opened = false;
    if (locked && !captureHandle && openOnDemand && !osTransport) {
        // The first frame through a device that the scan left closed opens it.
        openOnDemand = false;
        captureHandle = createOrLog(deviceName);
        opened = captureHandle != nullptr;
        // Under the send lock, so that a close meanwhile finds the queue open and closes it.
        if (opened) openSendQueue();
    }
    if (opened) log(7, "%s: device %s opened", "lowLevelIf::open", deviceName.c_str());
    if (!locked || !captureHandle || osTransport) {
        if (locked) sendLock.unlock();
        log(3, "%s: failed to send raw %s", "lowLevelIf::sendRaw", deviceName.c_str());
        if (report)
            noteSendFailure("interface " + deviceName + (osTransport ? " sends through the system's sockets only"
                                                                      : " has no open device"));
        return false;
    }
    int sent = (bytes && length > 0) ? pcap_inject(captureHandle, bytes, size_t(length)) : -1;
    std::string refusal;
    if (sent < 0) refusal = captureHandle ? pcap_geterr(captureHandle) : "";
    sendLock.unlock();
    if (sent < 0) {
        ++injectRefused;
        log(3, "%s: injection of %d bytes refused on %s: %s", "lowLevelIf::sendRaw", length, deviceName.c_str(),
            refusal.c_str());
        if (report) noteSendFailure("interface " + deviceName + " refused the frame: " + refusal);
        return false;
    }
    log(7, "%s: %d bytes sent %s", "lowLevelIf::sendRaw", length, deviceName.c_str());
    logHex(9, bytes, length, 0, 0);
    return true;
}

// ---- send queue ----------------------------------------------------------------------

bool lowLevelIf::queueFrame(std::unique_ptr<msg>& packet) {
    // A frame for the system's sockets is refused as before, and one for a Mirror goes on
    // from here once it has left: both take the direct path.
    if (osTransport || findMirror()) return false;
    thread_local std::vector<std::unique_ptr<msg>> released;
    bool wake = false;
    {
        std::unique_lock hold(queueMutex);
        // A full queue holds its sender up until the sender thread has taken the frames.
        while (queueOpen && sendQueue.size() >= sendQueueLimit) {
            waitingForRoom = true;
            runHeldWakes();
            roomMade.wait(hold);
        }
        for (auto& frame : sentFrames) released.push_back(std::move(frame));
        sentFrames.clear();
        if (!queueOpen) {
            hold.unlock();
            released.clear();
            return false;
        }
        if (!sender.joinable()) {
            try {
                sender = std::thread([this] { senderLoop(); });
            } catch (const std::system_error&) {
                hold.unlock();
                released.clear();
                return false;
            }
        }
        sendQueue.push_back(std::move(packet));
        queuedFrames.store(sendQueue.size(), std::memory_order_release);
        if (senderWaiting) {
            // The frames that lwIP's thread makes before it waits for more work go in one
            // wake-up of the sender, up to a few.
            if (sendQueue.size() >= heldFramesLimit) {
                wake = true;
                senderWaiting = false;
            } else {
                holdWakeOne(queueFilled);
            }
        }
    }
    if (wake) queueFilled->notify_one();
    released.clear();
    return true;
}

void lowLevelIf::transmitQueued() {
    if (queuedFrames.load(std::memory_order_acquire) == 0) return;
    bool room = false;
    {
        std::lock_guard hold(queueMutex);
        sending.swap(sendQueue);
        queuedFrames.store(0, std::memory_order_release);
        room = std::exchange(waitingForRoom, false);
    }
    if (room) roomMade.notify_all();
    for (auto& frame : sending) inject(frame->getData(-1), frame->getLength(-1), false);
    std::lock_guard hold(queueMutex);
    for (auto& frame : sending) sentFrames.push_back(std::move(frame));
    sending.clear();
}

void lowLevelIf::senderLoop() {
    prepareThreadSignalStack();
    pthread_setname_np(pthread_self(), ("tx " + deviceName).substr(0, 15).c_str());
    for (;;) {
        {
            std::unique_lock hold(queueMutex);
            while (sendQueue.empty()) {
                if (!queueOpen) return;
                senderWaiting = true;
                queueFilled->wait(hold);
            }
            senderWaiting = false;
        }
        // The send mutex first: a frame that another thread sends meanwhile takes what is
        // queued before it, and so cannot overtake it.
        std::lock_guard guard(sendMutex);
        transmitQueued();
    }
}

void lowLevelIf::openSendQueue() {
    std::lock_guard hold(queueMutex);
    queueOpen = true;
}

void lowLevelIf::closeSendQueue() {
    std::thread ending;
    {
        std::lock_guard hold(queueMutex);
        queueOpen = false;
        senderWaiting = false;
        waitingForRoom = false;
        ending = std::move(sender);
    }
    queueFilled->notify_one();
    roomMade.notify_all();
    // The sender injects what is left, then ends.
    if (ending.joinable()) ending.join();
    std::vector<std::unique_ptr<msg>> released;
    std::lock_guard hold(queueMutex);
    released.swap(sentFrames);
}

std::string lowLevelIf::getMirror() {
    std::lock_guard guard(mirrorMutex);
    return mirrorName;
}

std::shared_ptr<lowLevelIf> lowLevelIf::findMirror() {
    // No Mirror set (the default): no lock and no search of the list for every frame.
    if (!mirrorNamed.load(std::memory_order_relaxed)) return nullptr;
    lowLevelIfList* list = ifList.load();
    if (!list) return nullptr;
    std::string wanted = getMirror();
    if (wanted.empty() || wanted == "None") return nullptr;
    std::shared_ptr<lowLevelIf> target = list->findByName(wanted);
    if (target.get() == this) return nullptr;
    return target;
}

bool lowLevelIf::passToMirror(std::unique_ptr<msg>& packet) {
    // A frame that an interface handed over is a mirror copy already.
    protocol* origin = packet->getOrigin();
    if (origin && dynamic_cast<lowLevelIf*>(origin)) return false;
    std::shared_ptr<lowLevelIf> mirror = findMirror();
    if (!mirror) return false;
    packet->setOrigin(this);
    mirror->sendDown(std::move(packet));
    return true;
}

void lowLevelIf::detachAll() {
    stopped = true;
    // A delivery in progress ends first: the layers that were above may be deleted next.
    for (protocol* upper : detachUppers()) upper->awaitArrivals();
}

bool isPhyOsTransport(protocol* layer) {
    if (!layer) return false;
    auto* phy = dynamic_cast<lowLevelIf*>(layer->findLower("phy"));
    return phy && phy->isOsTransport();
}

} // namespace vq
