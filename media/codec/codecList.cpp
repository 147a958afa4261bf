#include "media/codec/codecList.h"

#include "media/layers/rtpInfo.h"

#include <algorithm>

namespace vq {

std::shared_ptr<baseCodec> codecInfo::getCodec(size_t index) const
{
    return codecs[std::min(index, codecs.size() - 1)];
}

std::string codecInfo::legKey(std::string_view localAddress, std::string_view localPort,
                              std::string_view remoteAddress, std::string_view remotePort)
{
    std::string key;
    key.reserve(localAddress.size() + localPort.size() + remoteAddress.size() + remotePort.size() + 3);
    key.append(localAddress).append(1, '\n').append(localPort).append(1, '\n');
    key.append(remoteAddress).append(1, '\n').append(remotePort);
    return key;
}

void codecInfo::indexStreams() const
{
    for (; indexed < streams.size(); ++indexed)
        if (const rtpInfo* stream = streams[indexed].get())
            legs[legKey(stream->localAddress, stream->localPort, stream->remoteAddress, stream->remotePort)].push_back(
                stream);
}

std::shared_ptr<baseCodec> codecInfo::getCodecForStream(const std::shared_ptr<rtpInfo>& stream) const
{
    const auto at = std::find(streams.begin(), streams.end(), stream);
    return getCodec(size_t(at - streams.begin()));
}

std::shared_ptr<baseCodec> codecList::addCodec(std::shared_ptr<baseCodec> codec, uint8_t payloadType)
{
    std::lock_guard guard(lock);
    if (payloadType != 0)
        codec->setPayloadTypeRx(payloadType);
    streamListChanges.fetch_add(1, std::memory_order_relaxed);
    auto& entry = entries[codec->getPayloadTypeRx()];
    if (entry)
        entry->addCodec(std::move(codec));
    else
        entry = std::make_shared<codecInfo>(std::move(codec));
    return entry->first();
}

void codecList::addEntry(std::shared_ptr<codecInfo> entry, uint8_t payloadType)
{
    std::lock_guard guard(lock);
    if (payloadType != 0)
        entry->first()->setPayloadTypeRx(payloadType);
    const uint8_t key = entry->first()->getPayloadTypeRx();
    streamListChanges.fetch_add(1, std::memory_order_relaxed);
    entries.emplace(key, std::move(entry));
}

bool codecList::removeCodec(uint8_t payloadType)
{
    std::lock_guard guard(lock);
    streamListChanges.fetch_add(1, std::memory_order_relaxed);
    return entries.erase(payloadType) != 0;
}

std::shared_ptr<codecInfo> codecList::findCodecInfo(uint8_t payloadType)
{
    std::lock_guard guard(lock);
    const auto at = entries.find(payloadType);
    return at == entries.end() ? nullptr : at->second;
}

std::shared_ptr<baseCodec> codecList::getCodecByPayloadType(uint8_t payloadType)
{
    auto entry = findCodecInfo(payloadType);
    return entry ? entry->first() : nullptr;
}

std::shared_ptr<baseCodec> codecList::findCodec(const std::string& name)
{
    std::lock_guard guard(lock);
    for (const auto& [pt, entry] : entries)
        if (entry->first()->getName() == name)
            return entry->first();
    return nullptr;
}

std::shared_ptr<baseCodec> codecList::getCodecByIndex(size_t index)
{
    std::lock_guard guard(lock);
    for (const auto& [pt, entry] : entries)
        if (entry->first() && index-- == 0)
            return entry->first();
    return nullptr;
}

void codecList::enableCodecs(bool on)
{
    std::lock_guard guard(lock);
    for (const auto& [pt, entry] : entries) {
        if (on)
            entry->first()->setEnabled(true);
        else if (entry->streamList().empty())
            entry->first()->setEnabled(false);
    }
}

std::vector<std::string> codecList::names()
{
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& [pt, entry] : entries)
        out.push_back(entry->first()->getName());
    return out;
}

void codecList::clear()
{
    std::lock_guard guard(lock);
    streamListChanges.fetch_add(1, std::memory_order_relaxed);
    entries.clear();
}

} // namespace vq
