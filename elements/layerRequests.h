#pragma once
// Requests that the timer, tone generator, tone detector, SIP and Wireshark element classes send
// for the script functions, one request through the element each. The element classes serve
// their own actions with them too.
#include <string>
#include <vector>

namespace vq {

class networkElement;

// ---- timer ---------------------------------------------------------------------------------------
// The reply to "List_Timers"; empty when the agent refused or did not answer.
std::string listTimers(networkElement& element);
// Sets "Add_Timers" ("Add_Timers_Tmp" when temporary), followed by "/" and the index when there
// is one, to "periodic" or "onetime", the period in ms and the event name.
bool addTimers(networkElement& element, int periodMs, const std::string& event, const std::string& index,
               bool periodic, bool temporary);
bool deleteTimers(networkElement& element, const std::string& event);

// ---- tone generator --------------------------------------------------------------------------------
// "single" and the frequency, two words: the generator plays the tone.
bool playTone(networkElement& element, const std::string& frequency);
// "double" and one word holding both frequencies, first and second, between them a blank.
bool playDoubleTone(networkElement& element, const std::string& first, const std::string& second);
// "Play" and each item of the blank-separated list ("single,f,on,off" ...) as a word of its own.
std::vector<std::string> playItemsWords(const std::string& items);
// "dtmf", the digits and the duration in ms, for the session when it is not empty.
bool sendDtmf(networkElement& element, const std::string& digits, int durationMs, const std::string& session);

// ---- tone detector ---------------------------------------------------------------------------------
bool clearDetector(networkElement& element);
// "add" or "remove", "dtmf" or "single" and the digit or frequency, each a word of its own.
bool changeDetector(networkElement& element, const std::string& operation, const std::string& kind,
                    const std::string& item);
// "seq dtmf " (or "seq single ") with every item followed by ",", then the event name.
bool addDtmfSequence(networkElement& element, const std::vector<std::string>& digits, const std::string& event);
bool addToneSequence(networkElement& element, const std::vector<int>& frequencies, const std::string& event);

// ---- SIP ------------------------------------------------------------------------------------------
// Keeps the text as the element's "URL" (or "Proxy") setting and sends it to the layer.
bool setSipSetting(networkElement& element, const std::string& parameter, const std::string& value);

// ---- Wireshark ------------------------------------------------------------------------------------
// Fetches the agent's capture ("PCAP_TempFilename") into the element's "PCAP_Filename" file,
// replacing it only once the download is whole. True when there was nothing to fetch or it
// arrived.
bool stopPcap(networkElement& element);

} // namespace vq
