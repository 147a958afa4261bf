#pragma once
// Driver of a CC2640 BLE module reached through a CP2110 USB-HID-to-UART bridge. The module speaks
// a text AT dialogue; the bridge carries the text in HID reports whose first byte counts the text
// bytes behind it. The HID calls go through a transport (hidapi on the machine, an in-process fake
// in the tests). The start-up dialogue runs by itself: "+RDY" is answered with "AT+LAS=0", its
// echo with "AT+NM?", and the "+NM:" answer gives the role and the module's address.
#include "link/radioDevice.h"
#include "link/serialDevice.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

// The six HID calls the driver makes.
class hidTransport {
public:
    virtual ~hidTransport() = default;
    // hid_open_path.
    virtual bool open(const std::string& path) = 0;
    // hid_read_timeout: the bytes of one input report, 0 when none came in time, -1 on error.
    virtual int read(uint8_t* buffer, size_t size, int timeoutMs) = 0;
    // hid_write: the count written, -1 on error.
    virtual int write(const uint8_t* data, size_t length) = 0;
    // hid_error.
    virtual std::string lastError() = 0;
    // hid_close.
    virtual void close() = 0;
    // hid_exit.
    virtual void exit() = 0;
};

// The transport of the machine: hidapi's hidraw backend.
std::unique_ptr<hidTransport> makeHidapiTransport();

class CC2640 : public radioDevice {
public:
    using receiveCallback = std::function<void(const uint8_t* bytes, int length)>;
    // Text kept while no line end has come; a longer run without one is discarded.
    static constexpr size_t lineCapacity = 1024;
    static constexpr size_t maxCommandLength = 61;
    static constexpr int reportWaitMs = 500;

    // Without a transport the machine's hidapi is used.
    CC2640(const std::string& devicePath, logCallback log, std::unique_ptr<hidTransport> transport = nullptr);
    ~CC2640() override;
    CC2640(const CC2640&) = delete;
    CC2640& operator=(const CC2640&) = delete;

    // Opens the bridge by its path and sends "AT+ORGL"; false when it cannot be opened.
    bool open();
    // Closes the bridge when open, then ends the HID library.
    void close();
    bool isOpen();
    // One output report: the count, the command, CR LF. False for a failed write or a command
    // longer than 61 characters.
    bool sendCommand(const std::string& command);
    // Waits up to half a second for one input report and handles one whole line of what has
    // come. True when a report was read. Without an open bridge it waits as long and is false.
    bool poll(const receiveCallback& unused = nullptr);
    // One input report as poll takes it (count byte and text).
    void takeReport(const uint8_t* report, int length);
    // Only as central: starts a scan ("AT+LSCAN").
    bool scan();

    bool isCentral() const { return central.load(); }
    bool isScanning() const { return scanning.load(); }
    std::string getOwnAddress();
    std::vector<std::string> getScanList();
    const std::string& getDevicePath() const { return devicePath; }
    // Runs of text discarded for want of a line end.
    uint32_t getDiscardedLines() const { return discarded.load(); }

    void setLogCallback(logCallback log);

private:
    void trace(const std::string& text);
    void handleLine(const std::string& line);

    const std::string devicePath;
    std::unique_ptr<hidTransport> transport;
    std::mutex deviceMutex;   // open, close and writes; the reader runs only while the device stays
    std::atomic<bool> opened{false};
    std::mutex logMutex;
    logCallback logFn;   // under logMutex
    std::mutex stateMutex;
    std::string lineBuffer;             // reader thread (and takeReport) only
    std::string ownAddress;             // under stateMutex
    std::vector<std::string> scanList;  // under stateMutex
    std::atomic<bool> central{false};
    std::atomic<bool> scanning{false};
    std::atomic<uint32_t> discarded{0};
};

} // namespace vq
