#pragma once
// The capture replay layer (type "pcap"): plays the records of a classic pcap file (the format
// the live capture layer writes: little-endian, microsecond time stamps) into the layer below,
// keeping the recorded gaps scaled by "Timing" percent. Frames can be chosen by record number
// ("Init", "End"), by byte values ("Filter") and, above an "rtp" layer, by one stream's
// addresses and ports ("Stream"); frames that go straight to an interface can have MAC
// addresses, IPv4 addresses and ports rewritten ("Replace"). On a transport layer each frame
// loses as many bytes in front as the layers below add as headers, so they wrap the recorded
// payload anew, addressed by "L3_Dst" and "L4_Dst".
//
// The ticks run on the layer's own timer. Every start begins a new chain of ticks; a tick of an
// earlier chain finds its chain ended and does nothing, so a stop followed by a start never
// reads the file from two chains.
#include "core/eventTimer.h"
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class pcapPlayer : public protocol {
public:
    // A record with more captured bytes than this counts as corrupt.
    static constexpr uint32_t maxRecord = 10000;

    // What a frame must match and how it is rewritten, parsed once from the parameter texts.
    struct frameRules {
        bool stream = false;            // the stream tuple split into its six fields
        uint8_t sourceMac[6] = {}, destinationMac[6] = {};
        uint8_t sourceIp[4] = {}, destinationIp[4] = {};
        uint16_t sourcePort = 0, destinationPort = 0;
        struct byteItem {
            long offset;
            uint8_t value;
        };
        std::vector<byteItem> filter;
        struct rewriteItem {
            enum kind { mac, address, port } what;
            uint8_t from[6] = {}, to[6] = {};
            uint16_t fromPort = 0, toPort = 0;
        };
        std::vector<rewriteItem> rewrites;
    };

    pcapPlayer();
    ~pcapPlayer() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    // Called by an rtp layer below when the media of a call starts (true) and ends (false).
    virtual void onMediaState(protocol* rtpLayer, bool on);

    // The file to play (the agent's "new" line gives it already resolved).
    void setFilename(const std::string& path);
    eventTimer& getTimer() { return *timer; }
    bool isPlaying();

    // The checks of a frame against the rules (stream only when `streamCheck`): true when it
    // passes; with `rewrite` a passing frame is rewritten in place.
    static bool checkFrame(uint8_t* frame, size_t length, const frameRules& rules, bool streamCheck, bool rewrite);
    // Parsers of the three texts (exposed for the fuzz target). The stream tuple fills the six
    // stream fields when it splits into them; parseStream is false for a value without "-".
    static bool parseStream(const std::string& value, int& number, std::string& tuple, frameRules& rules);
    static void parseFilter(const std::string& text, frameRules& rules);
    static void parseReplace(const std::string& text, frameRules& rules);

private:
    // Opens the file and reads its global header; the id of the tick chain to schedule, or 0 on
    // failure. Called with playLock held.
    uint64_t startLocked(bool firstPass);
    bool stopLocked();
    uint64_t start();
    bool stop();
    void schedule(uint32_t ms, uint64_t chain);
    void tick(uint64_t chain);
    bool readExact(void* to, size_t count);
    std::shared_ptr<const frameRules> currentRules();
    void rebuildRules();   // textMutex held

    std::unique_ptr<eventTimer> timer;
    // Held by each tick and by start and stop; a tick may stop and start a further pass.
    std::recursive_mutex playLock;
    FILE* file = nullptr;                     // under playLock
    std::vector<uint8_t> currentFrame;        // under playLock
    std::vector<uint8_t> readBuffer;          // under playLock
    uint32_t previousSeconds = 0, previousMicros = 0;   // under playLock
    uint32_t recordNumber = 0;                // under playLock
    int32_t remainingPasses = -1;             // under playLock
    uint64_t chain = 0;                       // under playLock: the running tick chain, 0 none
    uint64_t chains = 0;                      // under playLock: chains started so far

    std::atomic<bool> running{true};          // false while paused
    std::atomic<int32_t> counter{-1};
    std::atomic<int32_t> timing{100};
    std::atomic<bool> playOnMedia{false};

    // The parameter texts and the rules made of them.
    std::mutex textMutex;
    std::string filename, l3Destination, l4Destination, packetTag, filterText, replaceText, initText, endText;
    std::string streamTuple;
    int streamNumber = 0;
    std::shared_ptr<const frameRules> rules;
};

} // namespace vq
