#pragma once
// The traffic analysis of a capture file: it reads a classic little-endian pcap file (Ethernet,
// Linux cooked v1 and v2 link headers), follows the SIP dialogs carried in UDP (INVITE calls and
// REGISTER transactions), counts the RTP streams by SSRC, and writes an HTML report with one
// section per dialog and a ladder of its messages. No Qt: the editor runs it on a thread of its
// own and shows the report.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// One media stream of a capture.
struct captureStreamInfo {
    std::string source;        // source IP ":" port
    std::string destination;   // destination IP ":" port
    std::string sourceMac;
    std::string destinationMac;
    std::string sourceIp;
    std::string destinationIp;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint32_t ssrc = 0;
    uint32_t lastSequence = 0;
    uint32_t count = 0;
    std::vector<double> times;
    std::vector<uint32_t> sequences;   // unwrapped: a wrap of the 16-bit number counts on
    bool confirmed = false;
};

using captureStreamMap = std::map<uint32_t, std::shared_ptr<captureStreamInfo>>;

struct sipMessageRecord {
    double time = 0;
    std::string method;   // empty for a reply
    std::string status;   // reply code, a blank and the reason phrase
};

struct sipDialogRecord {
    int32_t state = 0;   // 0 new ... 3 established, 5 finished, 6 REGISTER seen, 7 registered
    std::string callId, fromUri, toUri;
    double expiry = 0;
    std::string sourceIp, destinationIp;
    uint16_t sourcePort = 0, destinationPort = 0;
    std::vector<sipMessageRecord> messages;
    std::string offerAddress, answerAddress;
    uint16_t offerPort = 0, answerPort = 0;
    struct direction {
        bool found = false;
        uint32_t ssrc = 0;
        uint32_t count = 0;
        std::vector<double> times;
        std::vector<uint32_t> sequences;
    } forward, reverse;
    bool established = false;
};

// The few parts of one SIP message that the analysis reads.
struct sipMessageView {
    std::string method;   // empty for a reply
    int32_t code = 0;
    std::string reason;
    std::map<std::string, std::string> headers;   // lower-case full names, first occurrence
    std::string body;

    // Request or status line, headers up to the blank line (compact forms mapped to full
    // names), the body after it. False when the first line is neither form.
    bool parse(const std::string& text);
    std::string header(const std::string& lowerName) const;
};

// The first "m=" port and the connection address that applies to it; false without both.
bool sdpFirstMedia(const std::string& body, std::string& address, uint16_t& port);

// A ladder line of the report: the label between runs of em dashes and the time text.
std::string ladderLine(const std::string& label, double time, const std::string& colour, bool toTheRight);

// Text from a capture made safe for the report.
std::string htmlEscape(const std::string& text);

class trafficAnalysis {
public:
    using progressHook = std::function<void(int percent)>;

    // Frames whose captured length is beyond this are skipped.
    static constexpr uint32_t maxRecordBytes = 10000;
    // A stream is confirmed once this many packets followed its first.
    static constexpr uint32_t confirmAfter = 20;

    // Reads the capture; the confirmed streams go to streams (emptied first). True when the
    // report was written (an unopenable file gives a report with only its title); false with a
    // message for a file that is no usable capture.
    bool run(const std::string& path, captureStreamMap& streams, const progressHook& progress);

    std::string report;
    std::string message;
    std::map<std::string, sipDialogRecord> dialogs;
    double latest = 0;

private:
    void sipStep(const std::string& payload, double t, const std::string& srcIp, const std::string& dstIp,
                 uint16_t srcPort, uint16_t dstPort);
    void writeReport(const captureStreamMap& streams);
};

} // namespace vq
