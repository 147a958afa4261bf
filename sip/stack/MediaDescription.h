#pragma once
// SDP media in memory: one MediaDescription is one codec (payload format) of one media stream;
// the codecs of a session form a doubly linked list, held by its last element. Every copy is a
// clone. The SDP writer and parser and the offer/answer negotiation work on these lists.
//
// Text fields hold at most 1023 characters (longer texts are cut); at most 100 candidate lines.
#include "framework/BasicObject.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq {

class XPEndPoint;

// The ports that the media lists lent to it hold, with how many elements hold each. A lent
// element reports each change of its port and its deletion here, so the count is what the lists
// hold whichever path changes them. Its lock is a leaf.
class mediaPortCount {
public:
    bool Holds(int port) const;
    // The number of distinct ports held.
    size_t Size() const;

private:
    friend class MediaDescription;
    void take(int port);
    void release(int port);

    mutable std::mutex lock;
    std::unordered_map<int, int> held;
};

constexpr size_t MD_TEXT_MAX = 1023;
constexpr uint32_t MD_MAX_CANDIDATES = 100;

class MediaDescription : public BasicObject {
public:
    // Appended after previous (expected to be the last of its list) when given; appended to a
    // lent list, the element is lent to the same count.
    MediaDescription(const char* encodingName, const char* mediaType, const char* transport, int ptime,
                     int payloadType, const char* address, int port, const char* fmtp, MediaDescription* previous);
    ~MediaDescription() override;
    MediaDescription(const MediaDescription&) = delete;
    MediaDescription& operator=(const MediaDescription&) = delete;

    MediaDescription* Clone() const;
    MediaDescription* CloneList();
    MediaDescription* CloneMediaKind(bool imageOnly);
    MediaDescription* FindOrCloneByMediaType(const char* name, bool cloneAll);

    MediaDescription* Next() { return static_cast<MediaDescription*>(GetNext()); }
    MediaDescription* Prev() { return static_cast<MediaDescription*>(GetPrev()); }
    MediaDescription* First() { return static_cast<MediaDescription*>(GetFirst()); }
    // Deletes the whole list this element belongs to, the element included.
    static void DeleteWholeList(MediaDescription* list);

    const std::string& GetEncodingName() const { return encodingName; }
    void SetEncodingName(const char* t) { encodingName = cut(t); }
    const std::string& GetMediaType() const { return mediaType; }
    const std::string& GetTransport() const { return transport; }
    const std::string& GetAddress() const { return address; }
    void SetAddress(const char* t) { address = cut(t); }
    int GetPort() const { return port; }
    void SetPort(int p)
    {
        movePort(p);
        basePort = p;
    }
    int GetBasePort() const { return basePort; }
    void SetBasePort(int p) { basePort = p; }
    void SetPortStep(int s) { portStep = s; }
    void SetPortCount(int c) { portCount = c; }
    int GetPortCount() const { return portCount; }
    int GetPayloadType() const { return payloadType; }
    void SetPayloadType(int pt) { payloadType = pt; }
    int GetPtime() const { return ptime; }
    void SetPtime(int p) { ptime = p; }
    int GetMaxPtime() const { return maxPtime; }
    void SetMaxPtime(int p) { maxPtime = p; }
    const std::string& GetFmtp() const { return fmtp; }
    void SetFmtp(const char* t) { fmtp = cut(t); }
    const std::string& GetCrypto() const { return crypto; }
    void SetCrypto(const char* t) { crypto = cut(t); }
    const std::string& GetAcceptTypes() const { return acceptTypes; }
    void SetAcceptTypes(const char* t) { acceptTypes = cut(t); }
    const std::string& GetPath() const { return path; }
    void SetPath(const char* t) { path = cut(t); }
    const std::string& GetFileSelector() const { return fileSelector; }
    void SetFileSelector(const char* t) { fileSelector = cut(t); }
    const std::string& GetControl() const { return control; }
    void SetControl(const char* t) { control = cut(t); }
    int GetDirection() const { return direction; }
    void SetDirection(int d) { direction = d; }
    bool IsOnHold() const { return hold; }
    void SetHold(bool h) { hold = h; }
    int GetSilenceSupp() const { return silenceSupp; }
    void SetSilenceSupp(int v);
    int GetBandwidth() const { return bandwidth; }
    void SetBandwidth(int v) { bandwidth = v; }
    // The remote b=TIAS value (bit/s, RFC 3890), 0 without one.
    int GetTiasBandwidth() const { return tiasBandwidth; }
    void SetTiasBandwidth(int v) { tiasBandwidth = v; }
    const std::string& GetPublicAddress() const { return publicAddress; }
    void SetPublicAddress(const char* t) { publicAddress = cut(t); }
    int GetPublicPort() const { return publicPort; }
    void SetPublicPort(int p) { publicPort = p; }
    void SetT38(int version, int maxBitRate, int fillBitRemoval, int transcodingMmr, int transcodingJbig,
                int rateManagement, int maxBuffer, int maxDatagram, int udpEc);
    int GetT38FaxVersion() const { return t38FaxVersion; }
    int GetT38MaxBitRate() const { return t38MaxBitRate; }
    int GetT38FillBitRemoval() const { return t38FillBitRemoval; }
    int GetT38TranscodingMmr() const { return t38TranscodingMmr; }
    int GetT38TranscodingJbig() const { return t38TranscodingJbig; }
    int GetT38RateManagement() const { return t38RateManagement; }
    int GetT38MaxBuffer() const { return t38MaxBuffer; }
    int GetT38MaxDatagram() const { return t38MaxDatagram; }
    int GetT38UdpEc() const { return t38UdpEc; }
    const std::string& GetMsid() const { return msid; }
    void SetMsid(const char* t) { msid = cut(t); }
    const std::string& GetIceUfrag() const { return iceUfrag; }
    void SetIceUfrag(const char* t) { iceUfrag = cut(t); }
    const std::string& GetIcePwd() const { return icePwd; }
    void SetIcePwd(const char* t) { icePwd = cut(t); }
    const std::string& GetFingerprint() const { return fingerprint; }
    void SetFingerprint(const char* t) { fingerprint = cut(t); }
    int GetSetup() const { return setup; }
    void SetSetup(int s) { setup = s; }
    bool GetRtcpMux() const { return rtcpMux; }
    void SetRtcpMux(bool on) { rtcpMux = on; }
    int GetMid() const { return mid; }
    void SetMid(int m) { mid = m; }
    // The m= line of the SDP body the entry was read from (0 for the first); -1 for an entry
    // that was not read from a body (then the entries of one media type are one stream).
    int GetStream() const { return stream; }
    void SetStream(int s) { stream = s; }
    // A format the local side receives and cannot send: an offer names it only where its media
    // has nothing else (then receive-only), an answer only behind a format that sends or as
    // receive-only. The negotiation's result no longer carries the mark.
    bool IsDecodeOnly() const { return decodeOnly; }
    void SetDecodeOnly(bool on) { decodeOnly = on; }

    // ---- list-wide
    // Lends every element of the list to the count (null: to none); an element's port counts
    // there until the port changes or the element is deleted. A clone is lent to none.
    void LendListPorts(mediaPortCount* count);
    void SetListAddress(const char* address);
    void SetListOnHold(bool on);
    void AdvanceListPort(int step);
    void AdvancePort(int step);

    // ---- queries over the list
    int Count();
    MediaDescription* FindByMediaType(const char* name);
    MediaDescription* FindByEncoding(const char* name);
    MediaDescription* FindByPayloadType(int pt);
    int GetLowestPort();
    bool IsRed() const;
    bool IsSameTarget(const MediaDescription* other) const;
    bool IsFirstOfMediaType(const char* name);
    bool MoveMediaTypeToFront(const char* name);
    int GetAudioPort();
    int GetVideoPort();
    const char* GetAudioAddress();
    const char* GetVideoAddress();
    int GetRedFirstPayloadType(int& count) const;
    // Some format of the media type in the list, other than telephone events and comfort noise,
    // is not decode-only.
    bool SendsMediaType(const std::string& type);
    // Of the streams of the media type in the offered list, the one the answer list takes (RFC
    // 3264 §6: the others of that type are refused): the first with a format the answer has,
    // else the first of the type; streams with port 0 are never taken. -1 when the list has no
    // numbered stream of the type with a port.
    static int AnsweredStream(MediaDescription* offered, MediaDescription* answer, const std::string& type);

    // ---- candidates
    void AddCandidate(const char* text);
    const char* GetCandidate(uint32_t i) const;
    uint32_t GetCandidateCount() const { return uint32_t(candidates.size()); }
    void ClearCandidates() { candidates.clear(); }
    std::string GetCandidateAddress(uint32_t i) const;
    int GetCandidatePort(uint32_t i) const;
    void CopyCandidates(const MediaDescription* other);

    // ---- SDP (sdp.cpp) and negotiation (negotiation.cpp)
    // Writes the media sections of the whole list into out; the number of m= lines. An offer
    // (offer set) leaves out the agreed decode-only formats as well.
    int WriteSdpMedia(std::string& out, XPEndPoint* endpoint, bool offer = false);
    MediaDescription* Negotiate(MediaDescription* remote, bool sdpMimic, bool matchPayloadType, bool ignorePortZero,
                                bool symmetricRfc2833);
    bool Matches(MediaDescription* remote, bool matchPayloadType);
    bool IsSameMediaSet(MediaDescription* other, bool matchPayloadType);

private:
    static std::string cut(const char* t);
    void movePort(int p);

    mediaPortCount* lentTo = nullptr;

    std::string encodingName;
    std::string mediaType;
    std::string transport;
    std::string address;
    int32_t port;
    int32_t basePort;
    int32_t portStep = 0;
    int32_t portCount = 0;
    int32_t payloadType;
    int32_t ptime;
    int32_t maxPtime;
    std::string fmtp;
    std::string crypto;
    std::string acceptTypes;
    std::string path;
    std::string fileSelector;
    std::string control;
    int32_t direction = 0;
    bool hold = false;
    bool decodeOnly = false;
    // A decode-only format that a negotiation took (the result's mark, in place of decodeOnly):
    // written as it is in an answer, left out of a later offer of the list as a first offer
    // leaves it out.
    bool agreedDecodeOnly = false;
    int32_t silenceSupp = -1;
    int32_t bandwidth = 0;
    int32_t tiasBandwidth = 0;
    std::string publicAddress;
    int32_t publicPort = -1;
    std::vector<std::string> candidates;
    int32_t t38FaxVersion = -1, t38MaxBitRate = -1, t38FillBitRemoval = -1, t38TranscodingMmr = -1,
            t38TranscodingJbig = -1, t38RateManagement = -1, t38MaxBuffer = -1, t38MaxDatagram = -1, t38UdpEc = -1;
    std::string msid;
    std::string iceUfrag;
    std::string icePwd;
    std::string fingerprint;
    int32_t setup = 1;
    bool rtcpMux = false;
    int32_t mid = -1;
    int32_t stream = -1;
};

// The rtpmap name of a codec by its codec index into buffer (returned), lower- or upper-cased;
// null (buffer untouched) for an index not in the table.
char* sdpCodecRtpmap(bool lowerCase, char* buffer, size_t capacity, int codecIndex, int subIndex, bool variant);

// The session lines of an SDP body into out.
void writeSdpSession(std::string& out, XPEndPoint* endpoint, MediaDescription* mediaList, int sessionId,
                     int sessionVersion, bool useLocalAddress);

// A new list from an SDP body (its last element), or null.
MediaDescription* parseSdp(const char* text);

} // namespace vq
