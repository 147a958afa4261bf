#pragma once
// H.264 video stack: coded pictures travel in the RFC 6184 layout, as single NAL unit packets
// and, with one slice per picture, FU-A fragments of NAL units longer than the payload limit;
// RTP timestamps run at 90 kHz from the wall clock, the marker closes each access unit.
//
// The codec library encodes (with the x264 switch, x264 called directly) and decodes; in the
// extended mode the system's own H.264 codec does both (x264 still encodes when switched on). Received
// packets (single NAL units, STAP-A aggregates, FU-A fragments) are assembled into one Annex B
// access unit, decoded when its marker arrived or the next picture's timestamp showed up. A
// fragment whose start was lost is dropped with the rest of its NAL unit.
#include "media/VideoRTPStack.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vq {

// Parameter sets longer than this never reach the decoder.
constexpr int H264_PARAMETER_SET_LIMIT = 1024;

class H264RTPStack : public VideoRTPStack {
public:
    H264RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width, int height,
                 int payloadType = 96, int debugLevel = 0, int interfaceIndex = 0);
    ~H264RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "H.264"; }
    // The periodic filler packets of an idle stream are not sent for H.264.
    void OnPeriodicCheck() override {}
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    // Splits an Annex B access unit into NAL units and sends them, the marker on the last.
    void SendFrame(const uint8_t* data, int32_t length) override;
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    int EncodeVideo(const uint8_t* picture, int length, uint8_t* output) override;
    bool OpenEncoder(int width, int height) override;
    bool OpenDecoder() override;

    // Applies a remote fmtp: profile-level-id, packetization-mode, max-br, sprop-parameter-sets.
    // False for an empty text.
    bool ProcessSDP(const char* fmtp);
    // Single NAL unit mode (true): several slices per picture, by the picture width; false: one
    // slice per picture with FU-A fragments.
    void SetSlicesPerPicture(bool singleNal);
    void SetSlices(int n) { slices = n > 0 ? n : 1; }
    int GetSlices() const { return slices; }
    void SetDescription(const std::string& text) { description = text.substr(0, 1023); }
    void SetX264(bool on) { x264 = on; }
    // Extended mode: our own codec decodes, and encodes unless x264 is on. Set before Activate.
    void SetExtendedMode(bool on) { extended = on; }
    bool GetExtendedMode() const { return extended; }
    // The input formats the extended encoder reported at activation.
    const std::vector<uint32_t>& GetEncoderFormats() const { return encoderFormats; }
    bool GetX264() const { return x264; }
    int GetProfileIdc() const { return profileIdc; }
    int GetLevelIdc() const { return levelIdc; }
    int GetPayloadLimit() const { return payloadLimit; }
    // What the far end's fmtp lets it take (RFC 6184 8.1): the macroblocks of a picture and of a
    // second and the bit rate of its level, or the larger max-fs, max-mbps and max-br it gave;
    // 0 while no fmtp named a level.
    int GetMaxFrameSize() const { return maxFrameSize; }
    int GetMaxMacroblockRate() const { return maxMacroblockRate; }
    int GetMaxBitRate() const { return maxBitRate; }
    // The bit rate the far end's bandwidth lines allow (bit/s, 0: none): the stream's rate is
    // held at or below it.
    void SetBandwidthLimit(int bitsPerSecond);
    // The macroblocks of a picture that the stream keeps within: the far end's (above), and
    // those at which the encoder still keeps the bit rate.
    int GetFrameSizeLimit() const;
    // The largest picture within GetFrameSizeLimit with the aspect of width x height, in whole
    // macroblocks (the size itself when it fits).
    void FitPictureSize(int& width, int& height) const;
    // Whether a picture of the size taken now keeps the stream within the macroblock rate; a
    // picture it refuses is not coded.
    bool AdmitPicture(int width, int height);
    // The pending sprop-parameter-sets text of a remote fmtp (empty once consumed).
    const std::string& GetParameterSetText() const { return parameterSetText; }
    // The sprop-parameter-sets value of the parameter sets this stack last sent ("" before).
    std::string GetSpropParameterSets() const;
    // The base's comparison and equal level and slices per picture.
    bool IsSameAs(TransportStack* other) override;

    // Decodes Annex B data (NAL units behind start codes); true with a picture.
    bool DecodeAccessUnit(const uint8_t* data, int length, uint8_t* picture, bool marker, int* width, int* height);
    // Sends one NAL unit (without start code): FU-A fragments when it is longer than the payload
    // limit and pictures have one slice, else one packet; last marks the access unit's end.
    void SendNALUnit(const uint8_t* nal, int size, int index, bool last);
    // Sends one RTP packet; the marker advances the timestamp by the elapsed milliseconds x 90.
    void SendPacket(const uint8_t* payload, int length, bool marker);

    // The NAL units (start, length) of Annex B data, without their start codes.
    static std::vector<std::pair<int, int>> SplitAnnexB(const uint8_t* data, int length);

protected:
    void ConfigureEncoder(void* context) override;

private:
    bool OpenX264();
    bool CreateExtendedDecoder();
    void DestroyExtended();
    int EncodeExtended(const uint8_t* picture, int length);
    bool DecodeExtended(const uint8_t* data, int length, uint8_t* picture, int* width, int* height);
    void CloseX264();
    int EncodeX264(const uint8_t* picture, int length);
    // Appends one received NAL unit (with a start code) to the access unit; false when refused.
    bool AppendNal(const uint8_t* nal, int length);
    bool DecodeAssembly(uint8_t* picture, int* width, int* height);
    void ResetAssembly();
    void RewriteSei(uint8_t* nal, int size) const;

    // The codec library's encoder stays open when the picture rate changes: its rates are scaled
    // so that the bits it plans per picture are the bit rate over the pictures coming now.
    void FollowPictureRate();
    std::vector<int64_t> pictureTimes; // when the last pictures reached the encoder (ms)

    int maxFrameSize = 0, maxMacroblockRate = 0, maxBitRate = 0, bandwidthLimit = 0;
    // The stack's own rate before any call capped it (-1: not yet read), and the rate a call's
    // format parameters give before its bandwidth caps it: each call starts from these again.
    int ownBitRate = -1, negotiatedBitRate = -1;
    void ApplyBandwidthLimit();
    // When the next picture may be coded under the macroblock rate (ms, 0: at once).
    int64_t nextPictureDue = 0;
    int profileIdc = 66;
    int levelIdc = 51;
    int slices = 9;
    // The slices per picture the open encoder was set up for (0 while none is open).
    int encoderSlices = 0;
    std::string description = "H.264 Encoder over RTP";
    std::string parameterSetText;
    bool x264 = false;
    void* x264Encoder = nullptr;
    int64_t x264Pictures = 0;
    int x264Width = 0, x264Height = 0;
    bool extended = false;
    void* extendedDecoder = nullptr;
    void* extendedEncoder = nullptr;
    std::vector<uint32_t> encoderFormats;
    int picturesSinceKey = 0;
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer, lastSps, lastPps;
    // Receive assembly: the access unit so far (Annex B), its timestamp, the NAL unit being
    // reassembled from FU-A fragments (its offset in the unit, -1 when none).
    std::vector<uint8_t> assembly;
    bool assembling = false;
    uint32_t assemblyTimestamp = 0;
    int fragmentStart = -1;
    int expectedSequence = -1;
    bool ssrcSeen = false;
    uint32_t lastSsrc = 0;
    // The last sequence parameter set named a profile the extended decoder cannot read.
    bool unreadableProfile = false;
};

} // namespace vq
