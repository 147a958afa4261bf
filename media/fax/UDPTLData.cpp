#include "media/fax/UDPTLData.h"

#include "framework/TransportStack.h"

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// Bits written most significant first into a growing octet string.
class bitWriter {
public:
    void bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0)
                out.push_back(0);
            if ((value >> i) & 1)
                out.back() |= uint8_t(0x80 >> bit);
            bit = (bit + 1) & 7;
        }
    }
    void align() { bit = 0; }
    void octets(const uint8_t* data, size_t n)
    {
        align();
        out.insert(out.end(), data, data + n);
    }
    std::vector<uint8_t> out;

private:
    int bit = 0;
};

// Bits read most significant first; every read checks the octets present.
class bitReader {
public:
    bitReader(const uint8_t* d, size_t n) : data(d), size(n) {}
    bool bits(int n, uint32_t& value)
    {
        value = 0;
        for (int i = 0; i < n; ++i) {
            if (pos >= size)
                return false;
            value = (value << 1) | ((data[pos] >> (7 - bit)) & 1);
            if (++bit == 8) {
                bit = 0;
                ++pos;
            }
        }
        return true;
    }
    void align()
    {
        if (bit) {
            bit = 0;
            ++pos;
        }
    }
    bool octets(size_t n, const uint8_t*& at)
    {
        align();
        if (n > size - std::min(pos, size))
            return false;
        at = data + pos;
        pos += n;
        return true;
    }
    size_t offset() const { return pos + (bit ? 1 : 0); }

private:
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    int bit = 0;
};

// An open type's length determinant: one octet below 128, else 1 and 15 bits.
void writeLength(std::vector<uint8_t>& out, size_t n)
{
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(0x80 | ((n >> 8) & 0x7F)));
        out.push_back(uint8_t(n & 0xFF));
    }
}

bool readLength(const uint8_t* data, size_t size, size_t& pos, size_t& n)
{
    if (pos >= size)
        return false;
    const uint8_t first = data[pos++];
    if (!(first & 0x80)) {
        n = first;
        return true;
    }
    if (pos >= size)
        return false;
    n = size_t(first & 0x7F) << 8 | data[pos++];
    return true;
}

} // namespace

// ---- IFPData --------------------------------------------------------------------------------

IFPData::IFPData(const uint8_t* octets, int length) : BasicObject(nullptr, 0, nullptr, 0, "", true)
{
    if (octets && length > 0)
        Decode(octets, length);
}

void IFPData::SetFieldCount(int count)
{
    fields.resize(size_t(std::clamp(count, 0, IFP_MAX_FIELDS)));
}

void IFPData::SetFieldType(int i, uint8_t value)
{
    if (valid(i))
        fields[size_t(i)].type = value & 7;
}

void IFPData::SetFieldLength(int i, uint16_t lengthMinusOne)
{
    if (!valid(i))
        return;
    field& f = fields[size_t(i)];
    f.lengthMinusOne = uint16_t(std::min<int>(lengthMinusOne, IFP_MAX_FIELD_LENGTH - 1));
    f.data.resize(size_t(f.lengthMinusOne) + 1, 0);
}

void IFPData::SetFieldPresent(int i, bool on)
{
    if (!valid(i))
        return;
    fields[size_t(i)].present = on;
    if (on && fields[size_t(i)].data.empty())
        fields[size_t(i)].data.resize(size_t(fields[size_t(i)].lengthMinusOne) + 1, 0);
}

const uint8_t* IFPData::GetFieldData(int i) const
{
    return IsFieldPresent(i) ? fields[size_t(i)].data.data() : nullptr;
}

void IFPData::SetFieldData(int i, const uint8_t* data, int length)
{
    if (!valid(i))
        return;
    field& f = fields[size_t(i)];
    length = std::min(length, IFP_MAX_FIELD_LENGTH);
    if (!data || length <= 0) {
        f.present = false;
        f.lengthMinusOne = 0;
        f.data.clear();
        return;
    }
    f.present = true;
    f.lengthMinusOne = uint16_t(length - 1);
    f.data.assign(data, data + length);
}

bool IFPData::Decode(const uint8_t* octets, int length)
{
    if (!octets || length <= 0)
        return true;
    SetData(octets, uint32_t(length));
    if (parse(octets, length))
        return true;
    indicator = true;
    type = 0;
    fields.clear();
    return false;
}

bool IFPData::parse(const uint8_t* octets, int length)
{
    bitReader in(octets, size_t(length));
    uint32_t dataPresent = 0, choice = 0, value = 0, pad = 0;
    if (!in.bits(1, dataPresent) || !in.bits(1, choice) || !in.bits(5, value) || !in.bits(1, pad))
        return false;
    indicator = dataPresent == 0 && choice == 0;
    type = uint8_t(value & 0x1F);
    fields.clear();
    if (indicator)
        return true;
    uint32_t count = 0;
    if (!in.bits(8, count) || count > uint32_t(IFP_MAX_FIELDS))
        return false;
    for (uint32_t k = 0; k < count; ++k) {
        field f;
        uint32_t present = 0, kind = 0;
        if (!in.bits(1, present) || !in.bits(3, kind))
            return false;
        f.type = uint8_t(kind);
        f.present = present != 0;
        if (f.present) {
            uint32_t n = 0;
            in.align();
            const uint8_t* at = nullptr;
            if (!in.bits(16, n) || n + 1 > uint32_t(IFP_MAX_FIELD_LENGTH) || !in.octets(n + 1, at))
                return false;
            f.lengthMinusOne = uint16_t(n);
            f.data.assign(at, at + n + 1);
        }
        fields.push_back(std::move(f));
    }
    return true;
}

void IFPData::Encode()
{
    bitWriter out;
    out.bits(indicator ? 0 : 3, 2);
    out.bits(type & 0x0F, 5);  // the enumeration's extension bit (0), then the value
    out.bits(0, 1);
    if (!indicator) {
        out.bits(uint32_t(fields.size()), 8);
        for (const field& f : fields) {
            // Present flag and the field type (the enumeration of T.38 version 0, no extension).
            out.bits(f.present ? 1 : 0, 1);
            out.bits(f.type & 7, 3);
            if (f.present) {
                out.align();
                out.bits(f.lengthMinusOne, 16);
                out.octets(f.data.data(), size_t(f.lengthMinusOne) + 1);
            }
        }
    }
    SetData(out.out.data(), uint32_t(out.out.size()));
}

IFPData* IFPData::Copy()
{
    auto* copy = new IFPData(GetDataBytes(), Length());
    copy->SetMarker(marker);
    return copy;
}

// ---- UDPTLData ------------------------------------------------------------------------------

UDPTLData::UDPTLData(TransportStack* stack, const uint8_t* octets, int length, BasicObject* list)
    : TransportData(stack, octets, uint32_t(std::max(length, 0)), list), primary(std::make_unique<IFPData>())
{
    if (length > 0)
        Decode();
}

UDPTLData::~UDPTLData() = default;

IFPData* UDPTLData::GetSecondary(int k) const
{
    return k >= 0 && size_t(k) < secondaries.size() ? secondaries[size_t(k)].get() : nullptr;
}

void UDPTLData::AddSecondary(IFPData* ifp)
{
    if (ifp)
        secondaries.emplace_back(ifp);
}

bool UDPTLData::Decode()
{
    const uint8_t* data = GetDataBytes();
    const size_t size = GetDataLength();
    primary = std::make_unique<IFPData>();
    secondaries.clear();
    decoded = false;
    if (!data || size < 2)
        return false;
    sequence = uint16_t(data[0] << 8 | data[1]);
    if (sequence >= 0x8000) {
        decoded = true;
        return true;
    }
    size_t pos = 2, n = 0;
    if (!readLength(data, size, pos, n) || n == 0 || n > size - pos)
        return false;
    if (!primary->Decode(data + pos, int(n)))
        return false;
    pos += n;
    if (pos >= size)
        return false;
    if (data[pos++] & 0x80) {
        Log(GetStack(), "UDPTL FEC not supported");
        errorRecovery = 0;
        decoded = true;
        return true;
    }
    errorRecovery = 1;
    if (pos >= size)
        return false;
    const size_t count = data[pos++];
    if (count > size_t(UDPTL_MAX_SECONDARIES)) {
        Log(GetStack(), "UDPTL datagram %u refused: %u secondary IFPs", unsigned(sequence), unsigned(count));
        return false;
    }
    for (size_t k = 0; k < count; ++k) {
        if (!readLength(data, size, pos, n) || n == 0 || n > size - pos)
            return false;
        auto ifp = std::make_unique<IFPData>();
        if (!ifp->Decode(data + pos, int(n)))
            return false;
        pos += n;
        secondaries.push_back(std::move(ifp));
    }
    decoded = true;
    return true;
}

void UDPTLData::Encode()
{
    std::vector<uint8_t> out;
    out.push_back(uint8_t(sequence >> 8));
    out.push_back(uint8_t(sequence));
    const uint8_t* p = primary->Octets();
    const int pn = primary->Length();
    writeLength(out, size_t(pn));
    if (p && pn > 0)
        out.insert(out.end(), p, p + pn);
    if (errorRecovery != 1) {
        Log(GetStack(), "UDPTL FEC not supported (Generation)");
        out.push_back(0x80);
    } else {
        out.push_back(0x00);
        out.push_back(uint8_t(secondaries.size()));
        for (auto& s : secondaries) {
            const uint8_t* sp = s->Octets();
            const int sn = s->Length();
            writeLength(out, size_t(sn));
            if (sp && sn > 0)
                out.insert(out.end(), sp, sp + sn);
        }
    }
    SetData(out.data(), uint32_t(out.size()));
}

IFPData* UDPTLData::FindIFP(uint16_t w, bool atOrBelow)
{
    if (sequence >= 0x8000 || !decoded)
        return nullptr;
    if (w == sequence || (atOrBelow && w > sequence))
        return primary.get();
    for (size_t k = 0; k < secondaries.size(); ++k) {
        const int carried = int(sequence) - int(k + 1);
        if (carried < 0)
            break;
        if (w == carried || (atOrBelow && w > carried))
            return secondaries[k].get();
    }
    return nullptr;
}

} // namespace vq
