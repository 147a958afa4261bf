#pragma once
// Reassembly of what a text-speaking radio module reports. A module writes lines ended by CR LF
// and, for received data, a report that carries a byte count and then that many bytes as they
// are ("+RCV=<address>,<count>,<bytes>,<rssi>,<snr>", "+CARECV: <count>,<bytes>"), which may
// hold line ends of their own. A read ends after a time-out wherever the module happened to be,
// so a line or a data report may come in pieces over several reads: this class keeps what has
// come and hands out whole lines and whole data reports.
//
// - A line is handed out when its line end has arrived (a line cut by the read time-out waits).
// - A data report is handed out as soon as its count of bytes has arrived. When a read brings
//   nothing (the module is quiet) or the text kept grows past the limit while a report still
//   waits for bytes, its count was false: it is handed out with the bytes that are there.
// - A data report whose count fields end at a line end is an ordinary line (nobody takes it).
// - Text without a line end that grows past the limit (the size of one read) is discarded.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

struct radioReport {
    enum kind { line, data };
    kind what = line;
    std::string text;       // the line without its line end, or the data bytes
    bool clamped = false;   // data: fewer bytes came than the report's count said
};

class radioTextAssembler {
public:
    // The marker that begins a data report and the number of comma fields between the marker
    // and the byte count (1 for "+RCV=", whose address comes first; 0 for "+CARECV:").
    radioTextAssembler(std::string dataMarker, int fieldsBeforeCount, size_t limit = 1023);

    // What one read returned; count 0 tells that a read brought nothing.
    void feed(const char* bytes, size_t count);
    // The next whole line or data report; false when nothing whole is there yet.
    bool next(radioReport& out);

    size_t pendingBytes() const { return pending.size(); }
    // Over-long text discarded so far.
    size_t discardedCount() const { return discarded; }
    void clear();

private:
    const std::string marker;
    const int fieldsBeforeCount;
    const size_t limit;
    std::string pending;
    bool quiet = false;
    size_t discarded = 0;
};

} // namespace vq
