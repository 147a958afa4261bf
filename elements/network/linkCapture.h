#pragma once
// The packet capture that the link elements share (Ethernet, Wireshark and the radio links):
// the local capture file, whether the capture takes all traffic, whether it starts right after
// an apply, and whether it runs now; the "Start_PCAP" and "Stop_PCAP" queries, the settings
// sent once the layer exists, and the fetch of the agent's capture file when the layer stops.
#include "elements/networkElement.h"

#include <string>

namespace vq {

class linkCapture {
public:
    // withBroadcast: the element has "PCAP_Broadcast" (the Wireshark element has not).
    explicit linkCapture(bool withBroadcast = true) : hasBroadcast(withBroadcast) {}

    // The file filter of "PCAP_Filename".
    static constexpr const char* fileFilter = "Pcap Files (*.pcap *.cap);;";

    // "PCAP_Filename" stored; "PCAP_Broadcast" and "Start_PCAP" on exactly for "1". False for
    // any other name (the caller hands it on).
    bool setParameter(const std::string& name, const std::string& value);
    // "PCAP_Filename" as stored, the flags as "1" or "0"; false for any other name.
    bool getParameter(const std::string& name, std::string& value) const;
    // "Start_PCAP" while a file is named and no capture runs, "Stop_PCAP" while one runs; false
    // (nothing set) for any other action.
    bool isActionAvailable(const std::string& action, bool& available) const;

    // Sends "Start_PCAP"; the capture runs when the reply is not empty.
    bool start(networkElement& element, replyCallback callback);
    // Sends "Stop_PCAP"; true when the agent confirmed. An unconfirmed stop leaves the capture
    // counted as running, so that "Stop_PCAP" stays offered.
    bool stop(networkElement& element, replyCallback callback);
    // Once the layer exists: "PCAP_Broadcast" and "PCAP_Filename" (also when empty), then the
    // start when "Start_PCAP" is on.
    void sendSettings(networkElement& element, replyCallback callback);
    // The stop step: when the agent holds the element's layer and names a capture file
    // ("PCAP_TempFilename"), ends the capture and fetches that file into "PCAP_Filename". The
    // local file is replaced only once the whole file arrived; without a local name nothing is
    // fetched. True when a file was fetched.
    bool fetch(networkElement& element, replyCallback callback);

    std::string filename;
    bool broadcast = true;
    bool startAtApply = false;
    bool capturing = false;

private:
    bool hasBroadcast;
};

} // namespace vq
