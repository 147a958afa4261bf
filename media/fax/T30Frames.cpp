// T.30 frames over T.38: the HDLC frames the engine queues, the identity field, the DIS and DCS
// capability fields and the tables of data rates and codes.
#include "media/fax/T30Engine.h"

#include "media/fax/UDPTLStack.h"

#include <algorithm>
#include <cstdio>

namespace vq {

namespace {

struct rateRow {
    int bitRate;
    int dataValue;
    int longTraining;
    int shortTraining;
    int dcsCode;
};

// Index 1 to 8.
const rateRow rates[9] = {
    {0, -1, -1, -1, -1},     {2400, 1, 4, 4, 0},     {4800, 2, 5, 5, 4},     {7200, 3, 6, 6, 12},
    {9600, 4, 7, 7, 8},      {7200, 5, 9, 8, 13},    {9600, 6, 11, 10, 9},   {12000, 7, 13, 12, 5},
    {14400, 8, 15, 14, 1},
};

const rateRow* row(int index)
{
    return index >= 1 && index <= 8 ? &rates[index] : nullptr;
}

// T.30 bit n (1 first) of a field: the most significant bit of its octet first.
bool bitOf(const uint8_t* fif, int length, int n)
{
    const int octet = (n - 1) / 8;
    return octet < length && (fif[octet] & (0x80 >> ((n - 1) % 8))) != 0;
}

int bitsOf(const uint8_t* fif, int length, int first, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 1 | (bitOf(fif, length, first + i) ? 1 : 0);
    return value;
}

void setBits(uint8_t* fif, int first, int count, int value)
{
    for (int i = 0; i < count; ++i) {
        const int n = first + i;
        if ((value >> (count - 1 - i)) & 1)
            fif[(n - 1) / 8] |= uint8_t(0x80 >> ((n - 1) % 8));
    }
}

std::string bitText(const uint8_t* fif, int length)
{
    std::string text;
    for (int i = 0; i < length * 8; ++i)
        text += bitOf(fif, length, i + 1) ? '1' : '0';
    return text;
}

} // namespace

// ---- tables -----------------------------------------------------------------------------------

uint8_t T30Engine::ReverseBits(uint8_t octet)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (octet & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

int T30Engine::BitRate(int index)
{
    const rateRow* r = row(index);
    return r ? r->bitRate : 0;
}

int T30Engine::DataValue(int index)
{
    const rateRow* r = row(index);
    return r ? r->dataValue : 0;
}

int T30Engine::LongTrainingIndicator(int index)
{
    const rateRow* r = row(index);
    return r ? r->longTraining : -1;
}

int T30Engine::ShortTrainingIndicator(int index)
{
    const rateRow* r = row(index);
    return r ? r->shortTraining : -1;
}

int T30Engine::DCSRateCode(int index)
{
    const rateRow* r = row(index);
    return r ? r->dcsCode : 0;
}

int T30Engine::RateIndexFromDCS(int code)
{
    for (int i = 1; i <= 8; ++i)
        if (rates[i].dcsCode == code)
            return i;
    return -1;
}

int T30Engine::RateIndexFromDIS(int code)
{
    switch (code) {
    case 0:
    case 4:
        return 2;
    case 8:
    case 12:
        return 4;
    case 13:
        return 8;
    default:
        return -1;
    }
}

int T30Engine::WidthPixels(int code)
{
    switch (code) {
    case 0:
        return 1728;
    case 1:
        return 2432;
    case 2:
        return 2048;
    default:
        return 0;
    }
}

int T30Engine::ScanTimeFromCode(int code)
{
    switch (code) {
    case 0:
    case 6:
        return 20;
    case 1:
    case 5:
        return 40;
    case 2:
    case 3:
        return 10;
    case 4:
        return 5;
    default:
        return 0;
    }
}

int T30Engine::ScanTimeCode(int ms)
{
    switch (ms) {
    case 0:
        return 7;
    case 10:
        return 2;
    case 40:
        return 1;
    default:
        return 0;
    }
}

bool T30Engine::FallBack()
{
    if (rateIndex == 5)
        rateIndex = 2;
    else
        rateIndex = std::max(0, rateIndex - 1);
    return rateIndex >= 1;
}

// ---- frames -----------------------------------------------------------------------------------

void T30Engine::SendIndicator(int value)
{
    auto* ifp = new IFPData;
    ifp->SetIndicator(true);
    ifp->SetType(uint8_t(value < 0 ? 0 : value));
    ifp->Encode();
    Queue(ifp);
}

void T30Engine::QueueDataIFP(int rate, uint8_t fieldType, const uint8_t* octets, int length, uint16_t marker)
{
    auto* ifp = new IFPData;
    ifp->SetIndicator(false);
    ifp->SetType(uint8_t(rate));
    ifp->SetFieldCount(1);
    ifp->SetFieldType(0, fieldType);
    ifp->SetFieldData(0, octets, length);
    ifp->SetMarker(marker);
    ifp->Encode();
    Queue(ifp);
}

void T30Engine::SendFrame(uint8_t fcf, const uint8_t* fif, int fifLength, bool final, bool noX, bool v21)
{
    const int rate = v21 ? 0 : FastRate();
    const uint8_t head[3] = {0xFF, uint8_t(final ? 0xC8 : 0xC0), uint8_t(noX ? fcf : (fcf | xBit))};
    for (uint8_t octet : head)
        QueueDataIFP(rate, T38_FIELD_HDLC_DATA, &octet, 1, IFP_NO_MARKER);
    for (int i = 0; i < fifLength; ++i)
        QueueDataIFP(rate, T38_FIELD_HDLC_DATA, fif + i, 1, IFP_NO_MARKER);
    SendFCSOK(v21);
    if (final)
        SendSigEnd(v21, IFP_NO_MARKER);
}

void T30Engine::SendFrameIFP(uint8_t fcf, const uint8_t* fif, int fifLength, bool final, bool noX, bool v21)
{
    std::vector<uint8_t> frame{0xFF, uint8_t(final ? 0xC8 : 0xC0), uint8_t(noX ? fcf : (fcf | xBit))};
    if (fif && fifLength > 0)
        frame.insert(frame.end(), fif, fif + fifLength);
    auto* ifp = new IFPData;
    ifp->SetIndicator(false);
    ifp->SetType(uint8_t(v21 ? 0 : FastRate()));
    ifp->SetFieldCount(2);
    ifp->SetFieldType(0, T38_FIELD_HDLC_DATA);
    ifp->SetFieldData(0, frame.data(), int(frame.size()));
    ifp->SetFieldType(1, final ? T38_FIELD_HDLC_FCS_OK_SIG_END : T38_FIELD_HDLC_FCS_OK);
    ifp->Encode();
    Queue(ifp);
    if (Admitted()) {
        std::string text = "HDLC Sent:";
        char hex[8];
        for (uint8_t o : frame) {
            std::snprintf(hex, sizeof hex, " %02X", o);
            text += hex;
        }
        Log("%s", text.c_str());
    }
}

void T30Engine::SendHDLCData(const uint8_t* octets, int length, bool fcs, bool v21)
{
    auto* ifp = new IFPData;
    ifp->SetIndicator(false);
    ifp->SetType(uint8_t(v21 ? 0 : FastRate()));
    ifp->SetFieldCount(fcs ? 2 : 1);
    ifp->SetFieldType(0, T38_FIELD_HDLC_DATA);
    ifp->SetFieldData(0, octets, length);
    if (fcs)
        ifp->SetFieldType(1, T38_FIELD_HDLC_FCS_OK);
    ifp->Encode();
    Queue(ifp);
}

void T30Engine::SendFCSOK(bool v21)
{
    QueueDataIFP(v21 ? 0 : FastRate(), T38_FIELD_HDLC_FCS_OK, nullptr, 0, IFP_NO_MARKER);
}

void T30Engine::SendSigEnd(bool v21, uint16_t marker)
{
    QueueDataIFP(v21 ? 0 : FastRate(), T38_FIELD_HDLC_SIG_END, nullptr, 0, marker);
}

// ---- identity ---------------------------------------------------------------------------------

void T30Engine::MakeIdentityField(uint8_t field[20]) const
{
    std::string text = stack ? stack->GetIdentity() : std::string();
    text = std::string(20 - std::min<size_t>(text.size(), 20), ' ') + text.substr(0, 20);
    for (int i = 0; i < 20; ++i)
        field[i] = ReverseBits(uint8_t(text[size_t(19 - i)]));
}

std::string T30Engine::ReadIdentityField(const uint8_t* field, int length)
{
    std::string text;
    for (int i = std::min(length, 20) - 1; i >= 0; --i) {
        const uint8_t c = ReverseBits(field[i]);
        text += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
    }
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// ---- DIS and DCS ------------------------------------------------------------------------------

void T30Engine::SetMask(uint8_t fif[4])
{
    std::fill(fif, fif + 4, uint8_t(0));
    setBits(fif, 10, 1, 1);
    const int code = sender ? DCSRateCode(rateIndex) : disRateCode;
    setBits(fif, 11, 4, code);
    Log("DataRate: %d", code);
    setBits(fif, 15, 1, fine ? 1 : 0);
    Log("R8x7.7: %s", fine ? "Yes" : "No");
    setBits(fif, 16, 1, coding != 0 ? 1 : 0);
    Log("2D: %s", coding != 0 ? "Yes" : "No");
    setBits(fif, 17, 2, width);
    setBits(fif, 19, 2, lengthCode);
    const int scan = ScanTimeCode(scanTime);
    setBits(fif, 21, 3, scan);
    Log("ImageWidth: %d", width);
    Log("ImageLength: %d", lengthCode);
    Log("ScanTime: %d", scan);
    setBits(fif, 24, 1, 1);
    setBits(fif, 27, 1, ecm ? 1 : 0);
    Log("ECM: %s", ecm ? "Yes" : "No");
    setBits(fif, 31, 1, coding == 2 ? 1 : 0);
    Log("T.6: %s", coding == 2 ? "Yes" : "No");
    if (Admitted())
        Log("SetMask: %s", bitText(fif, 4).c_str());
}

void T30Engine::GetMask(const uint8_t* fif, int length)
{
    if (!fif)
        length = 0;
    length = std::max(length, 0);
    if (Admitted())
        Log("GetMask: %s", bitText(fif, std::min(length, 16)).c_str());
    const int code = bitsOf(fif, length, 11, 4);
    Log("DataRate: %d", code);
    if (!sender) {
        rateIndex = RateIndexFromDCS(code);
    } else {
        const int offered = RateIndexFromDIS(code);
        if (offered < 0)
            rateIndex = -1;
        else if (BitRate() >= BitRate(offered))
            rateIndex = offered;
    }
    const bool fineBit = bitOf(fif, length, 15);
    if (!fineBit)
        fine = false;
    else if (!sender)
        fine = true;
    Log("R8x7.7: %d", fineBit ? 1 : 0);
    const bool twoD = bitOf(fif, length, 16);
    if (!twoD)
        coding = 0;
    else if (!sender)
        coding = 1;
    else if (coding != 1 && coding != 2)
        coding = 0;
    Log("2D: %s", coding != 0 ? "Yes" : "No");
    const int offeredWidth = bitsOf(fif, length, 17, 2);
    const int offeredLength = bitsOf(fif, length, 19, 2);
    if (!sender) {
        width = offeredWidth;
        lengthCode = offeredLength;
    } else {
        if (WidthPixels(offeredWidth) < WidthPixels(width))
            width = offeredWidth;
        lengthCode = std::min(lengthCode, offeredLength);
    }
    Log("Width: %d", width);
    Log("Length: %d", lengthCode);
    const int scan = ScanTimeFromCode(bitsOf(fif, length, 21, 3));
    if (!sender || scan >= scanTime)
        scanTime = scan;
    Log("ScanTime: %d", scanTime);
    if (!bitOf(fif, length, 24)) {
        ecm = false;
        if (coding == 2)
            coding = 1;
        return;
    }
    const bool ecmBit = bitOf(fif, length, 27);
    ecm = sender ? (ecmBit && ecm) : ecmBit;
    Log("ECM: %s", ecm ? "Yes" : "No");
    const bool t6 = bitOf(fif, length, 31);
    if (!sender) {
        if (t6)
            coding = 2;
    } else if (!(t6 && coding == 2) && coding == 2) {
        coding = 1;
    }
    Log("T.6: %s", coding == 2 ? "Yes" : "No");
}

void T30Engine::SendDCSBurst()
{
    Log("Sending DCS");
    stack->OnSendDCS(this);
    SendIndicator(T38_IND_V21_PREAMBLE);
    if (sendIdentity) {
        uint8_t id[20];
        MakeIdentityField(id);
        SendFrame(T30_TSI, id, 20, false, false, true);
    }
    uint8_t fif[4];
    SetMask(fif);
    SendFrame(T30_DCS, fif, 4, true, false, true);
}

void T30Engine::SendDISBurst()
{
    Log("Sending DIS");
    stack->OnSendDIS(this);
    if (!offerKept) {
        receiverOffer = {scanTime, width, lengthCode, coding, fine, ecm};
        offerKept = true;
    } else {
        scanTime = receiverOffer.scanTime;
        width = receiverOffer.width;
        lengthCode = receiverOffer.lengthCode;
        coding = receiverOffer.coding;
        fine = receiverOffer.fine;
        ecm = receiverOffer.ecm;
    }
    SendIndicator(T38_IND_V21_PREAMBLE);
    if (sendIdentity) {
        uint8_t id[20];
        MakeIdentityField(id);
        SendFrame(T30_CSI, id, 20, false, false, true);
    }
    uint8_t fif[4];
    SetMask(fif);
    SendFrame(T30_DIS, fif, 4, true, false, true);
}

} // namespace vq
