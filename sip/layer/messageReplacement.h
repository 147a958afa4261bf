#pragma once
// The message replacements of a sip layer: rules that add, remove or replace SDP lines, header
// lines and parameters inside header values of the messages its dialogs send.
//
// Text form (the layer's commands): seven fields joined by "|": header flag, attribute flag,
// operation word ("remove", "replace", anything else adds), name, value, replacement, session
// (the rest of the text, further "|" included). The flags are numbers, non-zero meaning on.
#include <string>
#include <vector>

namespace vq {

class XPTransaction;

struct MessageReplacement {
    enum : int { add = 0, remove = 1, replace = 2 };
    int operation = add;
    std::string name;
    std::string value;
    std::string replacement;
    bool attribute = false;
    bool header = false;
    std::string session;   // handle text of the one dialog it applies to; empty: every dialog

    bool operator==(const MessageReplacement&) const = default;
    // False when the text holds fewer than six "|".
    static bool parse(const std::string& text, MessageReplacement& out);
    // Whether the rule applies to the dialog of that handle text (letter case aside).
    bool appliesTo(const std::string& sessionText) const;
};

// The SDP pass over one body: additions appended, then the body cut into lines at runs of CR and
// LF, each line tried against the remove and replace rules in list order, every kept line ended
// by CR LF. Only SDP rules (header flag off) are read.
std::string rewriteSdp(const std::string& body, const std::vector<MessageReplacement>& rules);

// A header value edited by one attribute rule; false when the rule changes nothing.
bool editHeaderParameter(std::string& value, const MessageReplacement& rule);

// Applies the rules that name the session text (or none) to an outgoing transaction: the SDP
// pass on its first "application/sdp" part, header additions, then removals and replacements of
// whole header values and of their parameters. A result that would not fit a line or a body part
// is left out (reported through `refused`, one text per refusal), never cut.
void applyReplacements(XPTransaction* transaction, const std::vector<MessageReplacement>& rules,
                       const std::string& sessionText, std::vector<std::string>* refused);

} // namespace vq
