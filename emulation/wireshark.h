#pragma once
// The live capture layer (type "wireshark"): a transparent tap between two layers of a stack,
// as a rule right above an interface. Every frame that passes it, up or down, is copied as a
// classic pcap record to two optional sinks:
// - a FIFO in the private temporary folder ("wireshark" unless "Pipe" names another), which
//   "Init_Pipe" creates and serves: a packet analyser that opens it for reading
//   (`tshark -i <FIFO>`) gets the global header and then every record;
// - a capture file in the private temporary folder, from "Start_PCAP" to "Stop_PCAP", whose
//   path "PCAP_TempFilename" shows for the controller to fetch.
//
// Capture file format: little-endian classic pcap, magic 0xa1b2c3d4, version 2.4, time zone and
// accuracy 0, snapshot length 65535, the link type of the first known layer type above the tap
// (see chooseLinkType). Each record: seconds, microseconds (wall-clock time to the millisecond),
// captured length and wire length (both the whole frame), then the frame bytes.
//
// Records are never cut or half written: the FIFO gets each record whole or, when the reader
// lags so far that it cannot take it, not at all (counted as "Pipe_Dropped"). Writes to the FIFO
// are serialised; the capture file is written and closed under the capture lock. A FIFO is
// served by one layer at a time: "Init_Pipe" fails while another layer waits on the same FIFO
// or serves a reader there (a layer whose reader left gives it up with its next record).
#include "core/protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace vq {

class wireshark : public protocol {
public:
    static constexpr uint32_t pcapMagic = 0xa1b2c3d4u;
    static constexpr size_t globalHeaderSize = 24;
    static constexpr size_t recordHeaderSize = 16;
    // Link types written in the global header.
    static constexpr uint32_t linkEthernet = 1;
    static constexpr uint32_t linkIeee802154 = 195;
    static constexpr uint32_t linkBle = 251;
    static constexpr uint32_t linkLora = 270;
    static constexpr uint32_t linkUser0 = 147;
    // Used when no known layer type stands above: a private link type that analysers open.
    static constexpr uint32_t linkUser1 = 148;
    static constexpr const char* defaultPipe = "\\\\.\\pipe\\wireshark";

    wireshark();
    ~wireshark() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    // The "new" line that makes the layer again (the type word takes no argument).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " wireshark"; }
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    // Ends a wait for a reader (within about 100 ms). A connected reader and a running capture
    // go on; the layer's destruction ends them.
    bool close() override;

    // The link type that a global header written now would carry: the first of "ethernet",
    // "802154", "ble", "lora" and "nbiot" found above the tap at any depth.
    uint32_t chooseLinkType();
    // The 24-byte global header with the given link type.
    static void globalHeader(uint8_t* out, uint32_t linkType);
    // Where a "Pipe" value puts the FIFO: "\\.\pipe\<name>" is <name> in the private temporary
    // folder; other names resolve inside the home or private temporary folder (relative names
    // in the temporary folder). False with a reason when the value leads elsewhere.
    static bool resolvePipe(const std::string& value, std::string& path, std::string& error);

    bool isReaderConnected();
    // True while the FIFO's write end is open (a reader that left is still served until noticed).
    bool isServing() const { return pipeOpen.load(); }
    uint32_t getPipeDropped() const { return pipeDropped.load(); }

private:
    // One FIFO is served by one layer at a time (two writers would weave two streams into one):
    // a layer claims the FIFO's path while it waits for a reader or serves one.
    bool claimPipe(const std::string& path);
    void releasePipe(const std::string& path);
    void releaseIdlePipe();

    void writeRecord(msg& packet);
    void writeToPipe(const uint8_t* header, const uint8_t* data, size_t length);
    void dropReader(const char* why);
    bool initPipe();
    void stopWaiting();
    void waitForReader(std::string path);
    int connectReader(const std::string& path);
    bool watchReader(int fd);
    bool startCapture();
    bool stopCapture();

    // Serialises "Init_Pipe", close and destruction (starting and ending the wait).
    std::mutex controlMutex;
    std::string pipeName = defaultPipe;   // under controlMutex
    std::thread waiter;                   // under controlMutex

    // The wait for a reader: ended by `stopWait`, woken early by waitChanged.
    std::mutex waitMutex;
    std::condition_variable waitChanged;
    bool stopWait = false;
    bool serveNext = false;   // under waitMutex: serve the reader after the present one

    // The write end of the FIFO once a reader opened it; writes are serialised by pipeMutex.
    std::mutex pipeMutex;
    int pipeFd = -1;                      // under pipeMutex
    std::string pipePath;                 // under pipeMutex: the FIFO pipeFd was opened on
    bool sigpipeIgnored = false;          // under pipeMutex
    std::atomic<bool> pipeOpen{false};    // pipeFd >= 0, read without the lock
    std::atomic<uint32_t> pipeDropped{0};
    std::string claimedPipe;              // under the process-wide lock of the claims

    // The capture file, from "Start_PCAP" to "Stop_PCAP".
    std::mutex captureMutex;
    FILE* captureFile = nullptr;          // under captureMutex
    std::string captureTarget;            // "PCAP_Filename", under captureMutex
    std::string captureTemp;              // "PCAP_TempFilename", under captureMutex
    std::atomic<bool> capturing{false};
};

} // namespace vq
