#pragma once
// Driver of the NRF52840 BLE dongle, whose firmware offers a text shell: commands are lines that
// begin with "ble", reports are free text carrying markers ("role:master", "evt:c:", "evt:data"
// ...). It is the BLE driver that carries data: it sets up an L2CAP channel and exchanges the
// bytes as hexadecimal text. Shell lines go out in pieces of at most 100 bytes, 100 ms apart.
// Reports are taken line by line in the order they came; a line cut by the read time-out waits
// for its line end (or for a read that brings nothing).
#include "core/localLock.h"
#include "link/serialDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vq {

class NRF52840 : public serialDevice {
public:
    using receiveCallback = std::function<void(const uint8_t* bytes, int length)>;
    using statusCallback = std::function<void(const std::string& status)>;
    struct sighting {
        std::string address;
        int type = 0;   // 0 public, 1 static, 2 and 3 private
    };

    static constexpr size_t pieceSize = 100;
    static constexpr int piecePauseMs = 100;
    static constexpr int listDelayMs = 5000;
    static constexpr int advertiseDelayMs = 2000;
    static constexpr int resetPauseMs = 1000;
    // Text kept while no line end has come; a longer run without one is discarded.
    static constexpr size_t lineCapacity = 1023;

    NRF52840(const std::string& portName, logCallback log);
    // Cancels the delayed scan list and advertising and waits for them.
    ~NRF52840() override;

    // CR LF, the command, CR LF, in pieces; always true.
    bool sendLine(const std::string& command);
    // "ble id" answered with "l7tr".
    bool checkId();
    bool queryRole();
    bool reset();
    // "ble set_address <address>", and advertising two seconds later unless master. False (nothing
    // sent) for an address that is not six hex pairs joined by ':'.
    bool setAddress(const std::string& address);
    // "ble scan"; five seconds later "ble list" ends the scan.
    void scan();
    void list();
    // "ble connect <address>"; false (nothing sent) for an address of another form.
    bool connect(const std::string& address);
    void disconnect();
    void stop();
    // "ble send <hex>" while the L2CAP channel is up; dropped otherwise.
    void send(const uint8_t* bytes, int count);
    // An empty shell line, one read, and the handling of every whole report that has come.
    // True when text was read.
    bool poll(const receiveCallback& onData);
    // What one read brought (count 0: nothing), as poll takes it.
    bool takeInput(const char* bytes, int count, const receiveCallback& onData);

    // The pauses before the scan list and the advertising (tests shorten them).
    void setDelays(int listMs, int advertiseMs) {
        listDelay = listMs;
        advertiseDelay = advertiseMs;
    }
    void setStatusCallback(statusCallback callback);
    void setLogCallback(logCallback log);

    bool isMaster() const { return master.load(); }
    bool isScanning() const { return scanning.load(); }
    bool isConnected() const { return connected.load(); }
    bool isStopPending() const { return stopPending.load(); }
    bool isL2capUp() const { return l2capUp.load(); }
    std::vector<sighting> getScanList();
    // Runs of text discarded for want of a line end.
    uint32_t getDiscardedText() const { return discarded.load(); }

private:
    void trace(const std::string& text);
    void status(const std::string& word);
    void handleLine(const std::string& line, const receiveCallback& onData);
    // Runs the action after the pause unless the driver goes away first.
    void runLater(int delayMs, std::function<void()> action);
    void reapDelayed();

    std::mutex logMutex;
    logCallback logFn;   // under logMutex
    std::recursive_mutex statusMutex;
    statusCallback statusFn;   // under statusMutex
    localLock lock;            // shell lines and the handling of reports
    std::string pendingText;   // under lock
    std::vector<sighting> scanList;   // under lock
    std::atomic<bool> master{false};
    std::atomic<bool> scanning{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> stopPending{false};
    std::atomic<bool> l2capUp{false};
    std::atomic<uint32_t> discarded{0};
    std::atomic<int> listDelay{listDelayMs};
    std::atomic<int> advertiseDelay{advertiseDelayMs};

    struct delayed {
        std::thread worker;
        std::atomic<bool> done{false};
    };
    std::mutex delayedMutex;
    std::condition_variable cancelled;
    bool goingAway = false;          // under delayedMutex
    std::list<delayed> delayedActions;   // under delayedMutex
};

} // namespace vq
