#pragma once
// Root class of the older object framework under the SIP, RTP, RTCP, STUN and UDPTL stacks. One
// object is at the same time
//  - a member of an intrusive doubly linked list of objects,
//  - a data block with a byte and bit cursor, read and written most significant bit first, with
//    big-endian integers,
//  - a logging endpoint that writes time-stamped lines at debug level 2 and can hand every text
//    to another object, and
//  - an activatable worker: Activate gives it an object lock (whose flag is the stop request)
//    and a periodic timer that calls OnTimer at the object's rate.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class Lock;
class UniThread;

// Capacity of every object's data block; the cursor and the data length never leave it.
constexpr uint32_t BASIC_OBJECT_BLOCK = 20480;
// Names and tags hold at most this many characters; longer texts are cut.
constexpr size_t BASIC_OBJECT_TEXT_MAX = 1023;
// Texts formatted by Log are cut at this many characters.
constexpr size_t BASIC_OBJECT_LOG_MAX = 32767;

using objectCallback = void (*)(void* argument);

// Current time of the framework in whole seconds (WOLQtime). Ages, time stamps and the periodic
// hook read it; a test may put its own source in place (null restores WOLQtime).
int64_t frameworkTime();
void setFrameworkTimeSource(int64_t (*source)());

class BasicObject {
public:
    // length is cut to the block. With copy the object owns a zeroed block holding the first
    // length bytes of data (zeros where data is null); without it the object has no block and
    // its data operations read zeros and write nothing. The object is linked after list (when
    // given) and positioned at the end of its data. While an object-name index is set (see
    // setObjectNameIndex) the name becomes "name[index]".
    BasicObject(const void* data = nullptr, uint32_t length = 0, BasicObject* list = nullptr,
                int debugLevel = 0, const char* name = "", bool copy = false);
    // Stops a timer that still runs (a subclass that overrides OnTimer stops it in its own
    // destructor), calls the release callback and unlinks the object from its list.
    virtual ~BasicObject();
    BasicObject(const BasicObject&) = delete;
    BasicObject& operator=(const BasicObject&) = delete;

    // ---- virtual operations
    virtual void OnProgress(int value);
    // First member of this object's list whose key equals key; null when none.
    virtual BasicObject* FindByKey(uintptr_t key);
    // Writes one finished line to the log file, whole, and flushes it.
    virtual void WriteLogLine(const std::string& line);
    // Whether WriteLogLine would keep a line now; false lets the lines go unformatted. A subclass
    // whose WriteLogLine hands the lines to a log with its own level answers from that level.
    virtual bool KeepsLogLines() const;
    virtual BasicObject* GetNext();
    virtual BasicObject* GetPrev();
    virtual uintptr_t GetKey();
    virtual void SetKey(uintptr_t value);
    virtual int32_t GetUserValue();
    virtual void SetUserValue(int32_t value);
    virtual uint8_t GetUserFlag();
    virtual void SetUserFlag(uint8_t value);
    virtual void OnPeriodic();
    // Creates the object lock and starts the timer (own thread, or an entry of the shared timer
    // list when that was asked for); false with a log line when that fails.
    virtual bool Activate();
    // Sets the stop flag and ends the timer: joins the timer thread or removes the shared entry.
    virtual void Deactivate();
    // Activate once: false when started already, else Activate's result, kept as the started flag.
    virtual bool Start();
    // Deactivate when started.
    virtual void Stop();
    // Calls the timer callback, then CheckPeriodic.
    virtual void OnTimer();
    virtual void StampTime();

    // ---- list
    // Links this object after obj (alone when obj is null); returns this object.
    BasicObject* InsertAfter(BasicObject* obj);
    BasicObject* InsertBefore(BasicObject* obj);
    // Joins the neighbours to each other; returns the previous object, else the next one. The
    // object keeps its own links (GetNext still answers), but no longer counts as a member: its
    // destruction leaves the old neighbours alone.
    BasicObject* Unlink();
    // Exchanges this object with next, which must be its next object (otherwise nothing).
    void SwapWithNext(BasicObject* next);
    BasicObject* GetFirst();
    BasicObject* GetLast();
    int GetCount();
    bool Contains(BasicObject* obj);
    // Deletes every other member; returns this object, then alone.
    BasicObject* DeleteList();
    BasicObject* FindByTag(const char* text);
    // First member with a non-empty tag that holds ch, letter case aside.
    BasicObject* FindByTagChar(char ch);
    BasicObject* FindById(uint32_t value);
    // Deletes every other member at least `seconds` old; true when this object is that old.
    bool PruneOlderThan(int64_t seconds);
    bool StartAll();
    void StopAll();
    void Restart();
    // A plain object (empty name, level 0) with a copy of the data, key, user value, user flag,
    // tag and id, and the same links; it is no member of the list (the neighbours do not point
    // to it, and deleting it leaves them alone).
    BasicObject* Clone();
    // Copies every member in order into a new list; returns its last copy.
    BasicObject* CloneList();

    // ---- attributes
    const std::string& GetName() const { return name; }
    void SetName(const char* text);
    char GetKind() const { return kind; }
    uint32_t GetId() const { return id; }
    void SetId(uint32_t value) { id = value; }
    const std::string& GetTag() const { return tag; }
    void SetTag(const char* text);
    int64_t GetTimeStamp() const { return timeStamp.load(); }
    int64_t GetAge() const { return frameworkTime() - timeStamp.load(); }
    void SetLogFile(FILE* file) { logFile.store(file); }
    // The log file that objects made from now on start with (standard output unless a program
    // that owns standard output for something else names another).
    static void SetDefaultLogFile(FILE* file);
    static FILE* GetDefaultLogFile();
    FILE* GetLogFile() const { return logFile.load(); }
    void SetLogTarget(BasicObject* target) { logTarget.store(target); }
    void ClearLogTarget() { logTarget.store(nullptr); }
    BasicObject* GetLogTarget() const { return logTarget.load(); }
    void SetDebugLevel(int level) { debugLevel.store(level); }
    int GetDebugLevel() const { return debugLevel.load(); }
    void SetReleaseCallback(objectCallback callback) { releaseCallback = callback; }
    void SetReleaseArgument(void* argument) { releaseArgument = argument; }
    void SetTimerCallback(objectCallback callback) { timerCallback.store(callback); }
    void SetTimerArgument(void* argument) { timerArgument.store(argument); }
    // Ticks per second; 0 is ignored.
    void SetTimerRate(uint32_t rate);
    uint32_t GetTimerRate() const { return timerRate.load(); }
    // Seconds between calls of the periodic hook; 0 switches it off.
    void SetPeriod(uint32_t seconds) { period.store(seconds); }
    uint32_t GetPeriod() const { return period.load(); }
    void SetSharedTimer(bool on) { sharedTimerRequested = on; }
    bool GetSharedTimer() const { return sharedTimerRequested; }
    void SetSharedTimerMode(bool on) { sharedTimerActive.store(on); }
    bool GetSharedTimerMode() const { return sharedTimerActive.load(); }
    void SetTimerEnabled(bool on) { timerEnabled = on; }
    bool IsTimerEnabled() const { return timerEnabled; }
    void SetPacketThreadEnabled(bool on) { packetThreadEnabled.store(on); }
    bool IsPacketThreadEnabled() const { return packetThreadEnabled.load(); }
    void SetTickEnabled(bool on) { tickEnabled.store(on); }
    bool IsTickEnabled() const { return tickEnabled.load(); }
    void SetActiveFlag(bool on) { started.store(on); }
    bool IsActive() const { return started.load(); }
    void SetProgressEnabled(bool on) { progressEnabled = on; }
    bool IsProgressEnabled() const { return progressEnabled; }
    Lock* GetLock() const { return objectLock.get(); }
    bool OwnsData() const { return ownsData; }

    // ---- logging
    // Hands "[name] text" to the log target (which applies its own level); then, when the debug
    // level is at least 2 and KeepsLogLines, writes "MM-DD-YYYY hh:mm:ss.mmm:name text" and a
    // line feed through WriteLogLine.
    void WriteLog(const std::string& text);
    // The same with the level threshold lowered to 1 for this call.
    void WriteLogForced(const std::string& text);

    // ---- periodic hook and progress
    // Calls OnPeriodic when the current time has passed the next periodic time: the first time
    // on the first tick, then six times about 2 s apart, then once per period (+1 s).
    void CheckPeriodic();
    int NextProgress();
    void StepProgress();
    // The progress value back to 0, rising.
    void ResetProgress()
    {
        progressValue = 0;
        progressRising = true;
    }

    // ---- data block
    // The whole block (BASIC_OBJECT_BLOCK bytes, zero where nothing was written); null when
    // the object has none.
    uint8_t* GetData();
    // The first GetDataLength bytes of the block, without widening it to the whole block (for
    // readers of the payload on hot paths); null when the object has no block.
    const uint8_t* GetDataBytes();
    uint32_t GetDataLength() const { return dataLength; }
    void SetDataLength(uint32_t n);
    // Address of the byte at the cursor; null without a block.
    uint8_t* GetDataAtPosition();
    uint32_t GetBytePos() const { return bytePos; }
    int GetBitPos() const { return bitPos; }
    void SetPosition(uint32_t byte, int bit);
    // Moves the byte position back by n (to 0 at most).
    void Rewind(uint32_t n);
    int64_t GetRemaining() const { return int64_t(dataLength) - int64_t(bytePos); }
    bool MoreData() const { return bytePos != dataLength; }
    // Copies n bytes to the start of the block; length n, cursor 0, 0.
    void SetData(const void* bytes, uint32_t n);
    void KeepLastByte();

    // Writes the low n bits (1 to 8) of value at the cursor. A write that ends on a byte
    // boundary clears the byte after it (within the block).
    void WriteBits(uint32_t value, int n);
    void WriteBytes(const void* bytes, uint32_t n);
    void WriteUInt16(uint16_t value);
    void WriteUInt32(uint32_t value);
    // A 32-bit zero, then the low 32 bits of value.
    void WriteUInt64(uint64_t value);
    // Until the bit position is 0: writes a 0 (zeros) or a 1 bit, or reads and drops a bit.
    void AlignBits(bool writing, bool zeros);
    // Appends the other object's whole bytes before its cursor, then the bits of its partial byte.
    void AppendBits(BasicObject& other);
    // Rewinds the other object and copies all bits before its cursor, one by one.
    void CopyBitsFrom(BasicObject& other);
    // Reads up to n bytes; stops when the byte position reaches the last byte of the block.
    // Returns the number read.
    uint32_t ReadBytes(void* buffer, uint32_t n);
    // Reads n bits (0 to 32), most significant first; bits past the block read as zero.
    uint32_t ReadBits(int n);
    uint16_t ReadUInt16();
    uint32_t ReadUInt32();
    // Reads two 32-bit values and returns the second.
    uint64_t ReadUInt64();
    void SkipBit();
    // table: pairs (bit count, value) ended by a bit count of 0. Returns the index of the first
    // pair whose bits stand at the cursor (the cursor then after them), else the number of
    // pairs (cursor unchanged).
    int MatchCode(const uint32_t* table);
    // Finds the first marker byte at any bit offset 0 to 6 and copies the bytes after it into
    // buffer (at most capacity - 1, then a zero) up to the next marker; the object's data then
    // becomes the bits after that marker. Returns the number of bytes stored, -1 when there is
    // no marker, -2 when there is no closing one.
    int SplitAtMarker(uint8_t marker, uint8_t* buffer, int capacity);
    // Every bit of the data as '1' or '0', a blank after each group of `group` bits.
    void BitsToText(std::string& text, int group);
    // Stores a permutation of n bit indexes (ended early by -1) and its inverse.
    void SetBitOrder(const int32_t* table, int n);
    // Rewrites the first 1024 bytes: bit table[i] is set when bit i was. Entries outside those
    // 8192 bits are ignored; nothing happens without a stored table.
    void ReorderBits(bool forward);
    // Treats the data (from the start or from the cursor) as rows of `columns` bytes and writes
    // them column by column (interleave) or back row by row. 0 columns change nothing.
    void InterleaveData(uint32_t columns, bool interleave, bool fromStart);

protected:
    char kind = 'b';
    int timerPriority = 15;

    // Stops and joins the own timer thread and removes the shared-timer entries, without a log
    // line. For destructors of subclasses that override OnTimer, and the base destructor.
    void StopTimer();

private:
    friend uint32_t BasicObjectTimerThread(void* object);
    void WriteLogAtThreshold(const std::string& text, int threshold);
    uint8_t byteAt(uint32_t index) const { return index < block.size() ? block[index] : 0; }
    void putByte(uint32_t index, uint8_t value);
    void materialise(uint32_t size);
    std::vector<uint8_t> dataCopy() const;
    void advanceBits(int n);
    void unlinkFromNeighbours();
    // Joins the own timer thread (its stop flag set before), or, when called on that thread
    // itself, keeps it to be joined later.
    void joinOrRetire();

    std::string name;
    bool timerEnabled = true;
    std::atomic<bool> packetThreadEnabled{true};
    bool ownsData = false;
    int32_t progressValue = 0;
    bool progressRising = true;
    bool progressEnabled = true;
    UniThread* timerThread = nullptr;
    UniThread* retiredThread = nullptr;
    std::shared_ptr<Lock> objectLock;
    // Made by the first Activate; cleared when the object goes, so that a timer thread on which
    // the object deleted itself touches nothing of it afterwards.
    std::shared_ptr<std::atomic<bool>> alive;
    bool sharedTimerRequested = false;
    std::atomic<bool> sharedTimerActive{false};
    uint32_t id = 0;
    std::vector<int32_t> bitOrder;
    std::vector<int32_t> bitOrderInverse;
    std::atomic<bool> tickEnabled{true};
    std::atomic<bool> started{false};
    std::atomic<uint32_t> timerRate{1};
    std::atomic<uint32_t> period{0};
    int64_t nextPeriodicTime = 0;
    uint32_t periodicCount = 0;
    std::atomic<int64_t> timeStamp{0};
    std::atomic<int> debugLevel{0};
    std::atomic<FILE*> logFile{GetDefaultLogFile()};
    std::atomic<BasicObject*> logTarget{nullptr};
    uintptr_t key = 0;
    int32_t userValue = 0;
    uint8_t userFlag = 0;
    std::string tag;
    uint32_t bytePos = 0;
    int bitPos = 0;
    // The materialised front of the block; every byte beyond it is zero.
    std::vector<uint8_t> block;
    uint32_t dataLength = 0;
    BasicObject* prev = nullptr;
    BasicObject* next = nullptr;
    // Set by Unlink and Clone: the links are kept for reading but are no membership.
    bool detached = false;
    objectCallback releaseCallback = nullptr;
    void* releaseArgument = nullptr;
    std::atomic<objectCallback> timerCallback{nullptr};
    std::atomic<void*> timerArgument{nullptr};
};

// At debug level exactly 2: formats the text (printf rules) and hands it to object->WriteLog;
// nothing is formatted when the object neither keeps the line nor has a log target.
void Log(BasicObject* object, const char* format, ...) __attribute__((format(printf, 2, 3)));
// At debug level 2: formats into buffer and returns its length; otherwise empties it, 0.
int FormatLog(BasicObject* object, std::string& buffer, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace vq
