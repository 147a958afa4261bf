#pragma once
#include "core/baseObject.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vq {

class loggingIf;
class protocol;
struct ipHandOverRecord;   // net/ipHandOverRecord.h

// The packet that protocol layers pass to each other: a byte buffer with a read offset and an
// end, plus the addressing and routing attributes the layers fill in on the way up and down.
// Bytes 0..end are the whole packet as it stands; readOffset..end belong to the layer holding it.
//
// Buffer: every packet behaves as if it carried a zeroed buffer of at least 65536 bytes, without
// clearing 64 KB per packet. Buffers of 65536 bytes come from a per-thread pool (with a shared
// depot for packets freed on other threads than the one that made them); each buffer keeps a
// mark below which bytes may have been written, and only that part is cleared when the buffer is
// returned. The mark follows the largest end and read offset the packet ever had, so bytes written
// through getData must lie below the end the writer sets (as layers do: insert, then write the
// header; or write the payload, then setLength). A pointer from getData stays valid for every
// position below the buffer size (never below 65536) until setData replaces the buffer with a
// larger one or insertBytes grows it. A copy copies only the bytes up to the other's end.
class msg : public baseObject {
public:
    static constexpr int defaultSize = 65536;

    msg();
    // A new packet with its own buffer that takes everything assign copies.
    msg(const msg& other);
    msg& operator=(const msg&) = delete;
    ~msg();

    // Packets are made and freed for every frame: their storage is kept for reuse by the
    // thread that frees them.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    // Copies the data (bytes 0..end) and the routing fields; not noCapture, eventText, body or bodyLength.
    void assign(const msg& other);
    // The packet takes the place of a copy of itself (where a copy would be made and the packet
    // itself is not needed any more): it drops what a copy does not carry (noCapture, eventText,
    // body, bodyLength, the hand-over record) and reads as zero beyond its end.
    void standInForCopy();

    // Bytes 0..count become the packet (count > 65536 first replaces the buffer by one of count + 1
    // bytes); the rest of the buffer reads as zero. Without bytes only readOffset and end change.
    void setData(const void* bytes, int count);
    // Replaces the buffer by a new zeroed one of at least the size (never below 65536).
    void setSize(int newSize);
    int getSize() const { return static_cast<int>(size); }
    // Opens a gap of count zero bytes at readOffset + position, moving the rest up; the buffer grows
    // when the data would not fit. False (nothing changed) when the position lies outside 0..end.
    bool insertBytes(int position, int count);
    void swapAddresses();
    // The buffer at readOffset (position -1) or at the absolute position; null without a buffer.
    uint8_t* getData(int position = -1) const { return data ? data + (position == -1 ? readOffset : position) : nullptr; }
    int getLength(int position = -1) const { return end - (position == -1 ? readOffset : position); }
    void setLength(int newEnd);
    int getEnd() const { return end; }
    void setReadOffset(int offset);
    int getReadOffset() const { return readOffset; }
    void stripHeader(int headerCount, int trailerCount);
    // Logs the hex dump from the read offset through the layer (5 head and 5 tail lines).
    void dump(int level, loggingIf* layer) const;

    void setProtocol(std::string tag) { protocolTag = std::move(tag); }
    const std::string& getProtocol() const { return protocolTag; }
    void setAccessId(std::string value) { accessId = std::move(value); }
    std::string getAccessId() const { return accessId; }
    void setL2Source(std::string a) { l2Source = std::move(a); }
    const std::string& getL2Source() const { return l2Source; }
    void setL2Destination(std::string a) { l2Destination = std::move(a); }
    const std::string& getL2Destination() const { return l2Destination; }
    void setL3Source(std::string a) { l3Source = std::move(a); }
    const std::string& getL3Source() const { return l3Source; }
    void setL3Destination(std::string a) { l3Destination = std::move(a); }
    const std::string& getL3Destination() const { return l3Destination; }
    void setL4Source(std::string a) { l4Source = std::move(a); }
    const std::string& getL4Source() const { return l4Source; }
    void setL4Destination(std::string a) { l4Destination = std::move(a); }
    const std::string& getL4Destination() const { return l4Destination; }
    void setEventText(std::string text) { eventText = std::move(text); }
    const std::string& getEventText() const { return eventText; }

    void setBinder(protocol* layer) { binder = layer; }
    protocol* getBinder() const { return binder; }
    void setOrigin(protocol* layer) { origin = layer; }
    protocol* getOrigin() const { return origin; }
    void setDelay(int ms) { delay = ms; }
    int getDelay() const { return delay; }
    void setConnection(void* record)
    {
        connection = record;
        connectionOwner.reset();
    }
    // A connection record that the packet keeps alive for as long as it (or a copy) exists.
    void setConnection(std::shared_ptr<void> record)
    {
        connection = record.get();
        connectionOwner = std::move(record);
    }
    void* getConnection() const { return connection; }
    // The body is kept as a position in the buffer, so it follows the buffer when it grows;
    // a pointer outside the buffer clears it.
    void setBody(const char* bodyStart);
    char* getBody() const;
    void setBodyLength(int length) { bodyLength = length; }
    int getBodyLength() const { return bodyLength; }
    void setFreeAfterSend(bool value) { freeAfterSend = value; }
    bool getFreeAfterSend() const { return freeAfterSend; }
    void setNoCapture(bool value) { noCapture = value; }
    bool getNoCapture() const { return noCapture; }
    void setBlankMacs(bool value) { blankMacs = value; }
    bool getBlankMacs() const { return blankMacs; }
    void setPicture(int width, int height)
    {
        pictureWidth = width;
        pictureHeight = height;
    }
    int getPictureWidth() const { return pictureWidth; }
    int getPictureHeight() const { return pictureHeight; }
    void setRedirect(int kind, std::shared_ptr<void> record, protocol* target)
    {
        redirectKind = kind;
        redirectRecord = std::move(record);
        redirectTarget = target;
    }
    int redirectType() const { return redirectKind; }
    const std::shared_ptr<void>& getRedirectRecord() const { return redirectRecord; }
    protocol* getRedirectTarget() const { return redirectTarget; }
    uint32_t getId() const { return id; }
    // The in-process record with which the ip layer hands an lwIP buffer to the ethernet layer
    // below it. It travels beside the data, never in it, and is not copied with the packet.
    void setHandOver(std::shared_ptr<ipHandOverRecord> record) { handOver = std::move(record); }
    const std::shared_ptr<ipHandOverRecord>& getHandOver() const { return handOver; }

private:
    void takeBuffer();
    void releaseBuffer();
    void mark(int position);

    int bodyLength = 0;
    bool freeAfterSend = true;
    bool noCapture = false;
    std::string accessId;
    uint8_t* data = nullptr;
    uint32_t size = 0;   // bytes in the buffer
    uint32_t dirty = 0;  // bytes at or above this position are zero
    int readOffset = 0;
    int end = 0;
    int pictureWidth = 0;
    int pictureHeight = 0;
    std::string protocolTag;
    std::string l2Source, l2Destination;
    std::string l3Source, l3Destination;
    std::string l4Source, l4Destination;
    std::string eventText;
    uint32_t id = 0;
    protocol* origin = nullptr;
    int delay = -1;
    void* connection = nullptr;
    std::shared_ptr<void> connectionOwner;
    int body = -1;  // position of the body in the buffer, -1 for none
    bool blankMacs = false;
    int redirectKind = 0;
    std::shared_ptr<void> redirectRecord;
    protocol* redirectTarget = nullptr;
    protocol* binder = nullptr;
    std::shared_ptr<ipHandOverRecord> handOver;
};

} // namespace vq
