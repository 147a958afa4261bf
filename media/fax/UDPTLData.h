#pragma once
// The T.38 packets of the older framework: IFPData (one IFP packet, indicator or data with up to
// ten fields) and UDPTLData (one UDPTL datagram: sequence number, the primary IFP and the
// secondary IFPs that repeat the ones before it). Both are written and read in the aligned-PER
// form of the T.38 ASN.1 types, in the subset the fax engine uses; error recovery by FEC is
// recognised and refused.
#include "framework/BasicObject.h"
#include "framework/TransportData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

class TransportStack;

// T.38 indicator values.
enum : uint8_t {
    T38_IND_NO_SIGNAL = 0,
    T38_IND_CNG = 1,
    T38_IND_CED = 2,
    T38_IND_V21_PREAMBLE = 3,
};

// T.38 data field types.
enum : uint8_t {
    T38_FIELD_HDLC_DATA = 0,
    T38_FIELD_HDLC_SIG_END = 1,
    T38_FIELD_HDLC_FCS_OK = 2,
    T38_FIELD_HDLC_FCS_BAD = 3,
    T38_FIELD_HDLC_FCS_OK_SIG_END = 4,
    T38_FIELD_HDLC_FCS_BAD_SIG_END = 5,
    T38_FIELD_T4_NON_ECM_DATA = 6,
    T38_FIELD_T4_NON_ECM_SIG_END = 7,
};

// Most data fields of one IFP, most octets of one field, most secondary IFPs of one datagram.
constexpr int IFP_MAX_FIELDS = 10;
constexpr int IFP_MAX_FIELD_LENGTH = 1280;
constexpr int UDPTL_MAX_SECONDARIES = 10;
// The marker of an IFP that carries none.
constexpr uint16_t IFP_NO_MARKER = 0xFFFF;

class IFPData : public BasicObject {
public:
    // With octets, Decode runs on them.
    explicit IFPData(const uint8_t* octets = nullptr, int length = 0);

    // Copies the octets into the data block (nothing for length 0) and reads the fields from
    // them. False, with the fields cleared, when the octets are no IFP of the subset: a length
    // past the octets, more than ten fields, a field longer than 1280 octets.
    bool Decode(const uint8_t* octets, int length);
    // Writes the fields into the data block.
    void Encode();
    // The encoded octets (after Encode or Decode).
    const uint8_t* Octets() { return GetDataBytes(); }
    int Length() const { return int(GetDataLength()); }

    bool IsIndicator() const { return indicator; }
    void SetIndicator(bool on) { indicator = on; }
    uint8_t GetType() const { return type; }
    void SetType(uint8_t value) { type = value & 0x1F; }
    uint8_t GetFieldCount() const { return uint8_t(fields.size()); }
    // Cut at IFP_MAX_FIELDS.
    void SetFieldCount(int count);
    uint8_t GetFieldType(int i) const { return valid(i) ? fields[size_t(i)].type : 0; }
    void SetFieldType(int i, uint8_t value);
    // Length minus one.
    uint16_t GetFieldLength(int i) const { return valid(i) ? fields[size_t(i)].lengthMinusOne : 0; }
    void SetFieldLength(int i, uint16_t lengthMinusOne);
    bool IsFieldPresent(int i) const { return valid(i) && fields[size_t(i)].present; }
    void SetFieldPresent(int i, bool on);
    // The field's octets (length GetFieldLength + 1 when present); null when absent.
    const uint8_t* GetFieldData(int i) const;
    // Present flag, length and data at once; the data is cut at 1280 octets, an empty one makes
    // the field absent.
    void SetFieldData(int i, const uint8_t* data, int length);
    uint16_t GetMarker() const { return marker; }
    void SetMarker(uint16_t value) { marker = value; }

    // A new IFP holding these octets and this marker.
    IFPData* Copy();

private:
    struct field {
        uint8_t type = 0;
        bool present = false;
        uint16_t lengthMinusOne = 0;
        std::vector<uint8_t> data;
    };
    bool valid(int i) const { return i >= 0 && size_t(i) < fields.size(); }
    bool parse(const uint8_t* octets, int length);

    bool indicator = true;
    uint8_t type = 0;
    std::vector<field> fields;
    uint16_t marker = IFP_NO_MARKER;
};

class UDPTLData : public TransportData {
public:
    // TransportData construction, then Decode when length is not 0.
    UDPTLData(TransportStack* stack, const uint8_t* octets, int length, BasicObject* list);
    ~UDPTLData() override;

    // Reads the datagram in the data block. False when it is malformed (a length past the
    // datagram, an IFP that does not decode, more than ten secondaries); a datagram whose first
    // 16 bits are 0x8000 or more counts as RTP and decodes with an empty primary.
    bool Decode();
    // Writes the datagram from its fields into the data block.
    void Encode();
    bool IsValid() const { return decoded; }

    // The IFP carrying number w (or, with atOrBelow, the first one below w); null when none.
    IFPData* FindIFP(uint16_t w, bool atOrBelow);

    uint16_t GetSequence() const { return sequence; }
    void SetSequence(uint16_t value) { sequence = value; }
    // 1 secondary IFPs, 0 FEC.
    uint8_t GetErrorRecovery() const { return errorRecovery; }
    void SetErrorRecovery(uint8_t kind) { errorRecovery = kind; }
    IFPData* GetPrimary() const { return primary.get(); }
    // Takes ownership.
    void SetPrimary(IFPData* ifp) { primary.reset(ifp); }
    int GetSecondaryCount() const { return int(secondaries.size()); }
    IFPData* GetSecondary(int k) const;
    // Appends one secondary (newest first); takes ownership.
    void AddSecondary(IFPData* ifp);

private:
    uint16_t sequence = 0;
    uint8_t errorRecovery = 1;
    bool decoded = true;
    std::unique_ptr<IFPData> primary;
    std::vector<std::unique_ptr<IFPData>> secondaries;
};

} // namespace vq
