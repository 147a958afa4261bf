#pragma once
// The message layer of the text protocol under the SIP stack: one message, received or to be
// sent, is an XPTransaction holding its lines (XPLine, each header line with its parameters as
// XPAttribute records) and its body parts (XPContent). Lookups find headers in long and compact
// form; BuildMessage writes the wire text of a transaction into an XPMessage.
//
// Limits that callers can see: a line and every text field hold at most 1023 characters, a body
// part 32767, a transaction 256 parts. Longer input is cut at these limits; nothing is written
// past them.
#include "framework/BasicObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

class XPEndPoint;
class XPLine;
class XPMessage;
class XPTransaction;

constexpr size_t XP_TEXT_MAX = 1023;
constexpr size_t XP_BODY_MAX = 32767;
constexpr int XP_MAX_PARTS = 256;
// Boundary that BuildMessage writes between several body parts.
constexpr const char* XP_BOUNDARY = "--my-boundary";

// One header parameter: the name (blanks removed) and the value.
class XPAttribute {
public:
    XPAttribute(XPLine* line, std::string_view text);
    const std::string& GetName() const { return name; }
    const std::string& GetValue() const { return value; }
    XPLine* GetLine() const { return owner; }
    // Value of the first parameter of the list named name (letter case aside), else null.
    static const char* FindValue(const std::vector<XPAttribute>& list, std::string_view name);

private:
    XPLine* owner;
    std::string name;
    std::string value;
};

enum XPLineKind : int32_t { XP_HEADER = 0, XP_REQUEST = 1, XP_REPLY = 2, XP_UNCLASSIFIED = 3 };

// One line of a message: classified as header, request line, reply line or neither.
class XPLine {
public:
    XPLine(XPTransaction* transaction, std::string_view text);

    int32_t GetKind() const { return kind; }
    const std::string& GetName() const { return name; }
    const std::string& GetValue() const { return value; }
    const std::string& GetMethod() const { return method; }
    const std::string& GetUri() const { return uri; }
    const std::string& GetVersion() const { return version; }
    int32_t GetCode() const { return code; }
    const std::string& GetReason() const { return reason; }
    // The line as given, for a line of no known shape.
    const std::string& GetText() const { return text; }
    XPTransaction* GetTransaction() const { return owner; }
    void GetValueNoParams(std::string& out) const;
    const char* GetParam(std::string_view parameter) const { return XPAttribute::FindValue(params, parameter); }
    const std::vector<XPAttribute>& GetParams() const { return params; }
    bool IsEnabled() const { return enabled; }
    void SetEnabled(bool on) { enabled = on; }

    // Searches of the line list this line belongs to.
    XPLine* FindRequestLine(const char* method) const;
    // The first header line named name after `after` (from the first line when null).
    XPLine* FindHeaderLine(std::string_view headerName, const XPLine* after) const;
    XPLine* FindReplyLine() const;
    int FindReplyCode() const;

private:
    std::vector<XPAttribute> params;
    XPTransaction* owner;
    std::string name;
    std::string reason;
    std::string version;
    std::string value;
    std::string method;
    std::string uri;
    std::string text;
    int32_t kind = XP_UNCLASSIFIED;
    int32_t code = 0;
    bool enabled = true;
};

// The body parts of one transaction, in the order added.
class XPContent {
public:
    explicit XPContent(XPTransaction* transaction) : owner(transaction) {}
    // Stores a part unless the body is empty or 256 parts are held; the body is cut at 32767
    // characters and the type at 1023.
    void AddPart(std::string_view body, std::string_view type);
    int GetCount() const { return int(parts.size()); }
    const char* GetBody(int i) const;
    const char* GetType(int i) const;
    // Splits a body into parts at the boundary (one part of the given type without one).
    int Split(std::string_view text, std::string_view type, const char* boundary);
    // Writes the parts as one body (several parts as multipart with the boundary).
    int Write(std::string& body, std::string& type, std::string_view boundary) const;
    void Clear() { parts.clear(); }

private:
    struct part {
        std::string body;
        std::string type;
    };
    XPTransaction* owner;
    std::vector<part> parts;
};

using xpRemoveFilter = bool (*)(XPTransaction* candidate, const char* argument);
using xpSearchFilter = bool (*)(XPTransaction* candidate, void* argument);
using xpMatchFilter = bool (*)(XPTransaction* self, XPTransaction* other);

class XPTransaction : public BasicObject {
public:
    // id null: the current time in seconds, the address and the port as "%d%s%X".
    XPTransaction(XPEndPoint* endpoint, const char* address, int port, bool outgoing, const char* id,
                  void* context);
    ~XPTransaction() override;

    // Reads one message text into lines and body parts; true when a line was stored.
    bool Parse(std::string_view text);
    // The lines Parse left out: after the start line, lines that are neither a header (a first
    // token holding ':') nor the continuation of one (a line starting with a blank or a tab).
    int GetDroppedLines() const { return droppedLines; }
    XPTransaction* AddLine(std::string_view text);
    void AddBody(std::string_view body, std::string_view type) { content.AddPart(body, type); }
    // Adds "outName: value" from the first header name (else alternative) of other.
    void CopyHeader(XPTransaction* other, const char* outName, const char* headerName, const char* alternative);

    const char* GetMethod() const;
    const char* GetRequestUri() const;
    int GetReplyCode() const;
    const char* GetReasonPhrase() const;
    const char* GetVersion() const;
    bool IsRequest() const { return GetReplyCode() == -1; }

    // The value of the n-th (from 1) header line named name, letter case aside; null when none.
    const char* GetHeader(std::string_view headerName, int n = 1) const;
    const char* GetHeaderOrCompact(std::string_view longName, std::string_view compactName, int n = 1) const;
    int CountHeader(std::string_view headerName) const;
    void GetHeaderNoParams(std::string_view headerName, std::string& out) const;
    const char* GetHeaderParam(std::string_view headerName, std::string_view parameter, int n = 1) const;
    // The n-th header line named name, or null.
    const XPLine* GetHeaderLine(std::string_view headerName, int n = 1) const;

    XPContent& GetContent() { return content; }
    const XPContent& GetContent() const { return content; }
    const char* GetBodyByType(std::string_view type) const;

    std::vector<std::unique_ptr<XPLine>>& GetLines() { return lines; }
    const std::vector<std::unique_ptr<XPLine>>& GetLines() const { return lines; }
    XPEndPoint* GetEndPoint() const { return endpoint; }
    const std::string& GetId() const { return id; }
    const std::string& GetAddress() const { return address; }
    int GetPort() const { return port; }
    bool IsOutgoing() const { return outgoing; }
    void* GetContext() const { return context; }
    void SetMatchFilter(xpMatchFilter f) { matchFilter = f; }
    void SetSearchFilter(xpSearchFilter f) { searchFilter = f; }
    void SetRemoveFilter(xpRemoveFilter f) { removeFilter = f; }
    xpRemoveFilter GetRemoveFilter() const { return removeFilter; }
    void SetSuppressed(bool on) { suppressed = on; }
    bool IsSuppressed() const { return suppressed; }
    bool IsMarked() const { return marked; }
    void SetMarked(bool on) { marked = on; }
    // A received message counted among those waiting in the endpoint's queue until it is taken.
    bool IsCountedWaiting() const { return countedWaiting; }
    void SetCountedWaiting(bool on) { countedWaiting = on; }

    // ---- retransmission state
    int GetSendingsLeft() const { return sendingsLeft; }
    // Giving sendings again to a transaction of the table (a caller that holds the table lock)
    // puts it back among those the timer looks at.
    void SetSendingsLeft(int n);
    int GetSendingsMade() const { return sendingsMade; }
    int GetInterval() const { return interval; }
    void SetInterval(int ms) { interval = ms; }
    uint32_t GetNextSending() const { return nextSending; }
    void DelayNextSending(int ms);
    // One timer step (the caller holds the output lock and the table lock).
    void CheckRetransmission();
    // The first sending of a transaction that is due and was never sent, whatever the tick
    // (the caller holds the output lock and the table lock). True when it went.
    bool SendIfNeverSent();
    void SendUnlessSuppressed();
    void Send();

    // ---- searches over the list this transaction belongs to
    bool MatchesHeaders(XPTransaction* other, bool opposite, const char* name1, const char* compact1,
                        const char* name2, const char* compact2, bool text1, bool text2);
    XPTransaction* FindCounterpart(XPTransaction* exclude, const char* name1, const char* compact1, const char* name2,
                                   const char* compact2, bool text1, bool text2, const char* method, int code,
                                   bool negate);
    XPTransaction* FindSameDirection(XPTransaction* exclude, const char* name1, const char* compact1,
                                     const char* name2, const char* compact2, bool text1, bool text2,
                                     const char* method, int code, bool negate);
    XPTransaction* FindByHeader(const char* headerName, const char* compact, const char* value, const char* method,
                                int code, bool fromFirst, void* argument);

    // A new message with the wire text of this transaction (the caller owns it).
    XPMessage* BuildMessage();

private:
    XPTransaction* FindRelated(XPTransaction* exclude, bool opposite, const char* name1, const char* compact1,
                               const char* name2, const char* compact2, bool text1, bool text2,
                               const char* method, int code, bool negate);
    const XPLine* FirstOfKind(int32_t kind) const;
    // The candidates of a search keyed on the Call-ID (long and compact form), oldest first, when
    // this transaction is in its endpoint's table; null when the search must walk the list.
    const std::vector<XPTransaction*>* CallIdCandidates(const char* name, const char* compact, const char* value,
                                                        bool& indexed) const;

    friend class XPEndPoint;
    // Kept by the endpoint under its table lock: whether the transaction is filed in the table's
    // Call-ID index, and under which key (the lower-cased Call-ID).
    bool filed = false;
    std::string filedKey;
    // A removal matched it before its first sending: it leaves once it has gone and has no
    // sending or time-out left.
    bool removeWhenDone = false;
    // The count of the table's appends when it was last appended (its place in the table order).
    uint64_t appendedAs = 0;

    xpRemoveFilter removeFilter = nullptr;
    xpSearchFilter searchFilter = nullptr;
    xpMatchFilter matchFilter = nullptr;
    bool suppressed = false;
    int32_t sendingsMade = 0;
    XPEndPoint* endpoint;
    std::vector<std::unique_ptr<XPLine>> lines;
    int droppedLines = 0;
    XPContent content;
    int32_t sendingsLeft = 7;
    int32_t interval = 4000;
    uint32_t nextSending = 0;
    bool outgoing;
    std::string address;
    int port;
    std::string id;
    void* context;
    bool marked = false;
    bool countedWaiting = false;
};

// The key of the table's Call-ID index for a transaction: its first Call-ID (long form, else
// compact) lower-cased; false when it has none.
bool xpCallIdKey(const XPTransaction* transaction, std::string& key);
// True when a search by these names is the search by Call-ID that the index answers.
bool xpNamesCallId(const char* name, const char* compact);

// The compact form of a long header name ("Via" gives "v"), or null when it has none.
const char* xpCompactName(std::string_view longName);

// Reads a decimal number as the C library would (leading blanks, sign, digits) into value; false
// when no digit stands there or the value does not fit 32 bits.
bool xpReadDecimal(std::string_view text, int32_t& value);
// The same for a text that holds nothing but the number (blanks around it allowed), as a body
// length must.
bool xpReadLength(std::string_view text, int32_t& value);

} // namespace vq
