#pragma once
// The capture file of a link layer: classic pcap (microsecond magic, version 2.4, snapshot
// length 65535, the layer's link type), one record per frame, written into a new file in the
// private temporary folder. Every link layer that records frames keeps one of these with its
// three parameters ("PCAP_Filename", "PCAP_TempFilename", "PCAP_Broadcast"). Opening, closing
// and each record run under the capture lock, so records never interleave with each other or
// with closing the file.
#include "core/localLock.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace vq {

class pcapFile {
public:
    // Link types of the capturing layers.
    static constexpr uint32_t linkEthernet = 1;
    static constexpr uint32_t linkIeee802154 = 195;
    static constexpr uint32_t linkBle = 251;
    static constexpr uint32_t linkLora = 270;
    static constexpr uint32_t linkUser0 = 147;   // NB-IoT and 4G
    static constexpr size_t globalHeaderSize = 24;
    static constexpr size_t recordHeaderSize = 16;

    explicit pcapFile(uint32_t linkType) : linkType(linkType) {}
    // Closes an open capture and deletes the last capture file: once the layer is gone nobody
    // fetches it any more.
    ~pcapFile();
    pcapFile(const pcapFile&) = delete;
    pcapFile& operator=(const pcapFile&) = delete;

    // Opens a new capture when none is open and a capture name is set: the temporary name
    // becomes a fresh file in the private temporary folder with the global header written. The
    // file of the previous capture, stopped and fetched by now, is deleted, so a layer keeps at
    // most one capture file.
    // False (nothing opened) when a capture runs, the name is empty, the file cannot be made
    // or the lock cannot be taken.
    bool start();
    // Closes an open capture; false when none was open or the lock cannot be taken. The
    // temporary name is kept so that the file can be fetched.
    bool stop();
    bool isOpen();

    // Writes one record: the pseudo header (may be empty) followed by the frame; captured and
    // original length are both their sum. The file is flushed after each record. False when no
    // capture is open or the lock cannot be taken.
    bool write(std::span<const uint8_t> frame, std::span<const uint8_t> pseudoHeader = {});

    // The three parameters.
    void setFilename(const std::string& name);
    std::string getFilename();
    std::string getTempFilename();
    void setBroadcast(bool flag) { broadcast = flag; }
    bool getBroadcast() const { return broadcast; }
    // "set <id> PCAP_Filename ...", "PCAP_TempFilename" and "PCAP_Broadcast", joined by "\n".
    std::string listParameters(const std::string& id);
    // "PCAP_Filename" (text) and "PCAP_Broadcast" (integer, non-zero = on); false for other names.
    bool setParameter(const std::string& key, const std::string& value);

    // The record clock in milliseconds (wall-clock time by default). Tests replace it; null
    // restores the default.
    using clockFn = uint64_t (*)();
    static void setClock(clockFn source);
    static uint64_t nowMs();

private:
    const uint32_t linkType;
    localLock lock;
    FILE* file = nullptr;           // under lock
    // Set while `file` is open (changed under lock): a frame meets no lock while no capture runs.
    std::atomic<bool> recording{false};
    std::string filename;           // under lock
    std::string tempFilename;       // under lock
    std::atomic<bool> broadcast{false};
};

} // namespace vq
