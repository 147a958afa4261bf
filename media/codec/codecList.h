#pragma once
// The codecs an rtp layer may use: one entry per receive payload type, walked in ascending
// payload type. The first codec of an entry speaks for it (name, payload type, flags); further
// codecs added under the same payload type serve the entry's later streams. Every operation
// takes the list's lock (recursive, so the layer may hold it around several calls).
#include "media/codec/baseCodec.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq {

// One negotiated stream of the rtp layer; the list only keeps and compares them.
struct rtpInfo;

// Counts every change to any codec list's entries and to any entry's streams, process-wide: a
// layer that remembers the answers of its look-ups of streams keeps them while the count stays
// (each change is made under the list's lock, which the look-ups hold too).
inline std::atomic<uint64_t> streamListChanges{0};

class codecInfo {
public:
    explicit codecInfo(std::shared_ptr<baseCodec> codec) { codecs.push_back(std::move(codec)); }

    void addCodec(std::shared_ptr<baseCodec> codec) { codecs.push_back(std::move(codec)); }
    // Codec index; past the end the last one.
    std::shared_ptr<baseCodec> getCodec(size_t index) const;
    // The codec at the stream's position among the streams (by identity); an unknown stream or
    // one past the last codec gets the last codec.
    std::shared_ptr<baseCodec> getCodecForStream(const std::shared_ptr<rtpInfo>& stream) const;
    const std::shared_ptr<baseCodec>& first() const { return codecs.front(); }
    size_t codecCount() const { return codecs.size(); }

    std::vector<std::shared_ptr<rtpInfo>> getStreams() const { return streams; }
    // The streams read in place, without a copy (the owner's codec lock held).
    const std::vector<std::shared_ptr<rtpInfo>>& streamList() const { return streams; }
    void setStreams(std::vector<std::shared_ptr<rtpInfo>> list)
    {
        streams = std::move(list);
        legs.clear();
        indexed = 0;
        streamListChanges.fetch_add(1, std::memory_order_relaxed);
    }
    void addStream(std::shared_ptr<rtpInfo> stream)
    {
        streams.push_back(std::move(stream));
        streamListChanges.fetch_add(1, std::memory_order_relaxed);
    }

    // The key of a call leg: its local and remote address and port.
    static std::string legKey(std::string_view localAddress, std::string_view localPort,
                              std::string_view remoteAddress, std::string_view remotePort);
    // Whether one of the entry's streams belongs to the leg (found without walking the streams).
    // A stream's addresses are set before it is added and stay as they are while it is held.
    bool holdsLeg(const std::string& key) const
    {
        indexStreams();
        return legs.count(key) != 0;
    }
    // Takes the leg's streams out, the others keeping their order; each one taken is given to
    // the action first, in the entry's order. The count taken.
    template <class F> size_t removeLeg(const std::string& key, F&& action)
    {
        indexStreams();
        const auto at = legs.find(key);
        if (at == legs.end())
            return 0;
        const std::vector<const rtpInfo*> leg = std::move(at->second);
        legs.erase(at);
        // Compacted in place: the streams kept move up over those taken.
        size_t taken = 0, keep = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (std::find(leg.begin(), leg.end(), streams[i].get()) == leg.end()) {
                if (keep != i)
                    streams[keep] = std::move(streams[i]);
                ++keep;
                continue;
            }
            action(streams[i]);
            ++taken;
        }
        streams.resize(keep);
        indexed = streams.size();
        streamListChanges.fetch_add(1, std::memory_order_relaxed);
        return taken;
    }

private:
    std::vector<std::shared_ptr<baseCodec>> codecs;
    std::vector<std::shared_ptr<rtpInfo>> streams;
    // Files the streams added since the last look-up under their legs.
    void indexStreams() const;
    // The streams of each leg (by legKey), in the entry's order: the first `indexed` streams
    // above, filed when a leg is first looked up after they came.
    mutable std::unordered_map<std::string, std::vector<const rtpInfo*>> legs;
    mutable size_t indexed = 0;
};

class codecList {
public:
    // Adds under the codec's receive payload type, first setting it to payloadType when that is
    // not 0; a payload type already in the list gets the codec appended to its entry. Answers the
    // entry's first codec (what the layer logs).
    std::shared_ptr<baseCodec> addCodec(std::shared_ptr<baseCodec> codec, uint8_t payloadType = 0);
    // Puts an entry back (negotiation); an entry already under the payload type stays.
    void addEntry(std::shared_ptr<codecInfo> entry, uint8_t payloadType = 0);
    // False when nothing is under the payload type. The entry lives on with whoever holds it.
    bool removeCodec(uint8_t payloadType);
    std::shared_ptr<codecInfo> findCodecInfo(uint8_t payloadType);
    std::shared_ptr<baseCodec> getCodecByPayloadType(uint8_t payloadType);
    // The first codec of the first entry whose encoding name is the name exactly.
    std::shared_ptr<baseCodec> findCodec(const std::string& name);
    std::shared_ptr<baseCodec> getCodecByIndex(size_t index);
    // On: every entry's first codec enabled; off: disabled where the entry has no stream.
    void enableCodecs(bool on);
    // Runs the action on every entry in ascending payload type, under the lock.
    template <class F> void forEachEntry(F&& action)
    {
        std::lock_guard guard(lock);
        for (const auto& [pt, entry] : entries)
            action(pt, entry);
    }
    // The first codecs' names in ascending payload type.
    std::vector<std::string> names();
    void clear();

    // The codec lock of the layer.
    std::recursive_mutex lock;

private:
    std::map<uint8_t, std::shared_ptr<codecInfo>> entries;
};

} // namespace vq
