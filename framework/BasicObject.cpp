#include "framework/BasicObject.h"

#include "framework/Lock.h"
#include "framework/TimerObject.h"
#include "framework/UniThread.h"
#include "framework/util/WOLQtime.h"
#include "framework/util/processSettings.h"
#include "framework/util/registry.h"
#include "framework/util/textFields.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace vq {

namespace {

std::atomic<int64_t (*)()> timeSource{nullptr};

// WOLQlocaltime answers in one process-wide record: the log stamps take turns.
std::mutex stampMutex;

std::string cutText(const char* text)
{
    std::string s = text ? text : "";
    if (s.size() > BASIC_OBJECT_TEXT_MAX)
        s.resize(BASIC_OBJECT_TEXT_MAX);
    return s;
}

std::string formatText(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(std::min(static_cast<size_t>(n), BASIC_OBJECT_LOG_MAX));
    return text;
}

} // namespace

int64_t frameworkTime()
{
    auto source = timeSource.load();
    return source ? source() : WOLQtime(nullptr);
}

void setFrameworkTimeSource(int64_t (*source)())
{
    timeSource.store(source);
}

// ---- construction -----------------------------------------------------------------------

BasicObject::BasicObject(const void* data, uint32_t length, BasicObject* list, int level,
                         const char* objectName, bool copy)
    : ownsData(copy), debugLevel(level)
{
    length = std::min(length, BASIC_OBJECT_BLOCK);
    const int index = getObjectNameIndex();
    if (index != -1) {
        std::string indexed = objectName ? objectName : "";
        indexed += "[" + std::to_string(index) + "]";
        name = cutText(indexed.c_str());
    } else {
        name = cutText(objectName);
    }
    id = getPerformanceCount();
    const int64_t now = frameworkTime();
    nextPeriodicTime = now - 1;
    timeStamp.store(now);
    if (copy && data && length)
        block.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    bytePos = length;
    dataLength = length;
    if (list)
        InsertAfter(list);
}

BasicObject::~BasicObject()
{
    StopTimer();
    objectLock.reset();
    if (releaseCallback)
        releaseCallback(releaseArgument);
    unlinkFromNeighbours();
}

void BasicObject::StopTimer()
{
    if (alive)
        alive->store(false);
    if (objectLock)
        objectLock->SetFlag(1);
    joinOrRetire();
    if (retiredThread) {
        // Deleting the wrapper on its own thread lets that thread go; it sees `alive` cleared.
        if (!retiredThread->IsCurrentThread())
            retiredThread->Join();
        delete retiredThread;
        retiredThread = nullptr;
    }
    if (sharedTimerActive.load())
        DropSharedTimerEntries(this);
}

void BasicObject::joinOrRetire()
{
    if (!timerThread)
        return;
    if (timerThread->IsCurrentThread()) {
        // Asked from inside OnTimer: the thread ends once OnTimer returns.
        if (retiredThread) {
            retiredThread->Join();
            delete retiredThread;
        }
        retiredThread = timerThread;
    } else {
        timerThread->Join();
        delete timerThread;
    }
    timerThread = nullptr;
}

// ---- virtual operations -------------------------------------------------------------------

void BasicObject::OnProgress(int) {}

BasicObject* BasicObject::FindByKey(uintptr_t value)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o->GetKey() == value)
            return o;
    return nullptr;
}

namespace {
std::atomic<FILE*>& defaultLogFile()
{
    static std::atomic<FILE*> file{stdout};
    return file;
}
} // namespace

void BasicObject::SetDefaultLogFile(FILE* file)
{
    defaultLogFile().store(file);
}

FILE* BasicObject::GetDefaultLogFile()
{
    return defaultLogFile().load();
}

void BasicObject::WriteLogLine(const std::string& line)
{
    FILE* file = logFile.load();
    if (!file)
        return;
    flockfile(file);
    fwrite(line.data(), 1, line.size(), file);
    fflush(file);
    funlockfile(file);
}

bool BasicObject::KeepsLogLines() const
{
    return true;
}

BasicObject* BasicObject::GetNext() { return next; }
BasicObject* BasicObject::GetPrev() { return prev; }
uintptr_t BasicObject::GetKey() { return key; }
void BasicObject::SetKey(uintptr_t value) { key = value; }
int32_t BasicObject::GetUserValue() { return userValue; }
void BasicObject::SetUserValue(int32_t value) { userValue = value; }
uint8_t BasicObject::GetUserFlag() { return userFlag; }
void BasicObject::SetUserFlag(uint8_t value) { userFlag = value; }
void BasicObject::OnPeriodic() {}

bool BasicObject::Activate()
{
    if (sharedTimerRequested) {
        sharedTimerActive.store(true);
        timerPriority = 0;
    }
    // A timer left running by an earlier activation ends before its lock is replaced.
    if (objectLock)
        objectLock->SetFlag(1);
    joinOrRetire();
    objectLock = std::make_shared<Lock>(false);
    if (!alive || !alive->load())
        alive = std::make_shared<std::atomic<bool>>(true);

    if (timerEnabled) {
        if (sharedTimerActive.load()) {
            bool added = false;
            for (int attempt = 0; attempt < 100 && !added; ++attempt)
                added = AddToSharedTimer(this);
            if (!added) {
                Log(this, "Cannot insert object in global timer list.");
                return false;
            }
        } else {
            auto* thread = new UniThread();
            // Stored first: OnTimer on the new thread may deactivate the object at once.
            timerThread = thread;
            if (!thread->Start(BasicObjectTimerThread, this)) {
                timerThread = nullptr;
                delete thread;
                Log(this, "Cannot start timer thread");
                return false;
            }
            if (!thread->SetPriority(timerPriority)) {
                Log(this, "Failed to set timer thread priority");
                return false;
            }
        }
    }
    Log(this, "BasicObject activated");
    return true;
}

void BasicObject::Deactivate()
{
    if (objectLock)
        objectLock->SetFlag(1);
    if (sharedTimerActive.load()) {
        bool removed = false;
        for (int attempt = 0; attempt < 100 && !removed; ++attempt)
            removed = RemoveFromSharedTimer(this);
        if (!removed)
            Log(this, "Cannot remove object in global timer list.");
    } else {
        joinOrRetire();
    }
    Log(this, "BasicObject deactivated");
}

bool BasicObject::Start()
{
    if (started.load())
        return false;
    const bool ok = Activate();
    started.store(ok);
    return ok;
}

void BasicObject::Stop()
{
    if (started.exchange(false))
        Deactivate();
}

void BasicObject::OnTimer()
{
    if (objectCallback callback = timerCallback.load())
        callback(timerArgument.load());
    CheckPeriodic();
}

void BasicObject::StampTime()
{
    timeStamp.store(frameworkTime());
}

// ---- list ---------------------------------------------------------------------------------

BasicObject* BasicObject::InsertAfter(BasicObject* obj)
{
    next = nullptr;
    detached = false;
    if (obj) {
        if (BasicObject* after = obj->next) {
            after->prev = this;
            next = after;
        }
        obj->next = this;
    }
    prev = obj;
    return this;
}

BasicObject* BasicObject::InsertBefore(BasicObject* obj)
{
    prev = nullptr;
    detached = false;
    if (obj) {
        if (BasicObject* before = obj->prev) {
            before->next = this;
            prev = before;
        }
        obj->prev = this;
    }
    next = obj;
    return this;
}

BasicObject* BasicObject::Unlink()
{
    if (!detached) {
        if (prev)
            prev->next = next;
        if (next)
            next->prev = prev;
        detached = true;
    }
    return prev ? prev : next;
}

void BasicObject::unlinkFromNeighbours()
{
    if (detached)
        return;
    if (prev && prev->next == this)
        prev->next = next;
    if (next && next->prev == this)
        next->prev = prev;
    prev = next = nullptr;
}

void BasicObject::SwapWithNext(BasicObject* following)
{
    if (!following || next != following || detached)
        return;
    BasicObject* before = prev;
    BasicObject* after = following->next;
    if (before)
        before->next = following;
    following->prev = before;
    following->next = this;
    prev = following;
    next = after;
    if (after)
        after->prev = this;
}

BasicObject* BasicObject::GetFirst()
{
    BasicObject* o = this;
    while (BasicObject* p = o->GetPrev())
        o = p;
    return o;
}

BasicObject* BasicObject::GetLast()
{
    BasicObject* o = this;
    while (BasicObject* n = o->GetNext())
        o = n;
    return o;
}

int BasicObject::GetCount()
{
    int count = 0;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        ++count;
    return count;
}

bool BasicObject::Contains(BasicObject* obj)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o == obj)
            return true;
    return false;
}

BasicObject* BasicObject::DeleteList()
{
    for (BasicObject* o = GetFirst(); o;) {
        BasicObject* following = o->GetNext();
        if (o != this)
            delete o;
        o = following;
    }
    return this;
}

BasicObject* BasicObject::FindByTag(const char* text)
{
    if (!text)
        return nullptr;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o->tag == text)
            return o;
    return nullptr;
}

BasicObject* BasicObject::FindByTagChar(char ch)
{
    const char find[2] = {ch, '\0'};
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (!o->tag.empty() && strFindNoCase(o->tag.c_str(), find, false))
            return o;
    return nullptr;
}

BasicObject* BasicObject::FindById(uint32_t value)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (o->id == value)
            return o;
    return nullptr;
}

bool BasicObject::PruneOlderThan(int64_t seconds)
{
    for (BasicObject* o = GetFirst(); o;) {
        BasicObject* following = o->GetNext();
        if (o != this && o->GetAge() >= seconds)
            delete o;
        o = following;
    }
    return GetAge() >= seconds;
}

bool BasicObject::StartAll()
{
    bool ok = true;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (!o->Start())
            ok = false;
    return ok;
}

void BasicObject::StopAll()
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        o->Stop();
}

void BasicObject::Restart()
{
    Deactivate();
    Activate();
}

BasicObject* BasicObject::Clone()
{
    std::vector<uint8_t> bytes = ownsData ? dataCopy() : std::vector<uint8_t>();
    auto* copy = new BasicObject(bytes.data(), dataLength, nullptr, 0, "", ownsData);
    copy->name.clear();
    copy->dataLength = dataLength;
    copy->bytePos = dataLength;
    copy->key = key;
    copy->userValue = userValue;
    copy->userFlag = userFlag;
    copy->tag = tag;
    copy->id = id;
    copy->prev = prev;
    copy->next = next;
    copy->detached = true;
    return copy;
}

BasicObject* BasicObject::CloneList()
{
    BasicObject* last = nullptr;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        BasicObject* copy = o->Clone();
        copy->InsertAfter(last);
        last = copy;
    }
    return last;
}

// ---- attributes ---------------------------------------------------------------------------

void BasicObject::SetName(const char* text)
{
    name = cutText(text);
}

void BasicObject::SetTag(const char* text)
{
    tag = cutText(text);
}

void BasicObject::SetTimerRate(uint32_t rate)
{
    if (rate)
        timerRate.store(rate);
}

// ---- logging ------------------------------------------------------------------------------

void BasicObject::WriteLog(const std::string& text)
{
    WriteLogAtThreshold(text, 2);
}

void BasicObject::WriteLogForced(const std::string& text)
{
    WriteLogAtThreshold(text, 1);
}

void BasicObject::WriteLogAtThreshold(const std::string& text, int threshold)
{
    if (BasicObject* target = logTarget.load())
        target->WriteLog("[" + name + "] " + text);
    if (debugLevel.load() < threshold || !KeepsLogLines())
        return;
    char stamp[1024];
    {
        std::lock_guard<std::mutex> g(stampMutex);
        const int64_t now = WOLQtime(nullptr);
        const WOLQtm* local = WOLQlocaltime(&now);
        if (!local)
            return;
        WOLQstrftime(stamp, sizeof stamp, "%a %x %X", local, 1);
    }
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03d:", static_cast<int>(WOLQclock() % 1000));
    std::string line;
    line.reserve(std::strlen(stamp) + name.size() + text.size() + 8);
    line += stamp;
    line += millis;
    line += name;
    line += ' ';
    line += text;
    line += '\n';
    WriteLogLine(line);
}

void Log(BasicObject* object, const char* format, ...)
{
    if (!object || object->GetDebugLevel() != 2 || !format)
        return;
    if (!object->GetLogTarget() && !object->KeepsLogLines())
        return;
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    object->WriteLog(text);
}

int FormatLog(BasicObject* object, std::string& buffer, const char* format, ...)
{
    buffer.clear();
    if (!object || object->GetDebugLevel() != 2 || !format)
        return 0;
    va_list args;
    va_start(args, format);
    buffer = formatText(format, args);
    va_end(args);
    return static_cast<int>(buffer.size());
}

// ---- periodic hook and progress -----------------------------------------------------------

void BasicObject::CheckPeriodic()
{
    const uint32_t seconds = period.load();
    if (!seconds)
        return;
    const int64_t now = frameworkTime();
    if (now <= nextPeriodicTime)
        return;
    OnPeriodic();
    nextPeriodicTime = periodicCount <= 5 ? now + 1 : now + seconds;
    ++periodicCount;
}

int BasicObject::NextProgress()
{
    progressValue += progressRising ? 1 : -1;
    if (progressValue >= 100) {
        progressValue = 100;
        progressRising = false;
    } else if (progressValue <= 0) {
        progressValue = 0;
        progressRising = true;
    }
    return progressValue;
}

void BasicObject::StepProgress()
{
    if (progressEnabled)
        OnProgress(NextProgress());
}

// ---- data block ---------------------------------------------------------------------------

void BasicObject::putByte(uint32_t index, uint8_t value)
{
    if (!ownsData || index >= BASIC_OBJECT_BLOCK)
        return;
    if (index >= block.size()) {
        if (value == 0)
            return;  // beyond the materialised front every byte is zero already
        block.resize(index + 1);
    }
    block[index] = value;
}

void BasicObject::materialise(uint32_t size)
{
    size = std::min(size, BASIC_OBJECT_BLOCK);
    if (ownsData && block.size() < size)
        block.resize(size);
}

std::vector<uint8_t> BasicObject::dataCopy() const
{
    std::vector<uint8_t> bytes(dataLength, 0);
    const size_t have = std::min<size_t>(dataLength, block.size());
    if (have)
        std::memcpy(bytes.data(), block.data(), have);
    return bytes;
}

uint8_t* BasicObject::GetData()
{
    if (!ownsData)
        return nullptr;
    materialise(BASIC_OBJECT_BLOCK);
    return block.data();
}

const uint8_t* BasicObject::GetDataBytes()
{
    if (!ownsData)
        return nullptr;
    materialise(std::max<uint32_t>(dataLength, 1));
    return block.data();
}

void BasicObject::SetDataLength(uint32_t n)
{
    dataLength = std::min(n, BASIC_OBJECT_BLOCK);
}

uint8_t* BasicObject::GetDataAtPosition()
{
    uint8_t* data = GetData();
    return data ? data + bytePos : nullptr;
}

void BasicObject::SetPosition(uint32_t byte, int bit)
{
    if (byte >= BASIC_OBJECT_BLOCK) {
        bytePos = BASIC_OBJECT_BLOCK;
        bitPos = 0;
        return;
    }
    bytePos = byte;
    bitPos = std::clamp(bit, 0, 7);
}

void BasicObject::Rewind(uint32_t n)
{
    bytePos = n > bytePos ? 0 : bytePos - n;
}

void BasicObject::SetData(const void* bytes, uint32_t n)
{
    n = std::min(n, BASIC_OBJECT_BLOCK);
    if (ownsData && n) {
        materialise(n);
        if (bytes)
            std::memmove(block.data(), bytes, n);
        else
            std::memset(block.data(), 0, n);
    }
    dataLength = n;
    bytePos = 0;
    bitPos = 0;
}

void BasicObject::KeepLastByte()
{
    if (dataLength == 0)
        return;
    const uint8_t last = byteAt(dataLength - 1);
    SetData(&last, 1);
}

void BasicObject::WriteBits(uint32_t value, int n)
{
    if (n < 1 || bytePos >= BASIC_OBJECT_BLOCK)
        return;
    n = std::min(n, 8);
    value &= (1u << n) - 1;
    const int used = bitPos;
    const uint8_t kept = byteAt(bytePos) & static_cast<uint8_t>(0xFF00 >> used);
    if (used + n < 8) {
        putByte(bytePos, static_cast<uint8_t>(kept | (value << (8 - used - n))));
        bitPos = used + n;
    } else {
        const int rest = n - (8 - used);  // bits for the next byte, 0 to 7
        putByte(bytePos, static_cast<uint8_t>(kept | (value >> rest)));
        ++bytePos;
        if (bytePos < BASIC_OBJECT_BLOCK) {
            // The next byte starts with the rest, all lower bits clear (a zero byte when the
            // write ended exactly on the boundary).
            putByte(bytePos, static_cast<uint8_t>((value << (8 - rest)) & 0xFF));
            bitPos = rest;
        } else {
            bitPos = 0;
        }
    }
    dataLength = std::min(bytePos + (bitPos ? 1u : 0u), BASIC_OBJECT_BLOCK);
}

void BasicObject::WriteBytes(const void* bytes, uint32_t n)
{
    if (!bytes)
        return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (uint32_t i = 0; i < n && bytePos < BASIC_OBJECT_BLOCK; ++i)
        WriteBits(p[i], 8);
}

void BasicObject::WriteUInt16(uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    WriteBytes(bytes, 2);
}

void BasicObject::WriteUInt32(uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    WriteBytes(bytes, 4);
}

void BasicObject::WriteUInt64(uint64_t value)
{
    WriteUInt32(0);
    WriteUInt32(static_cast<uint32_t>(value));
}

void BasicObject::AlignBits(bool writing, bool zeros)
{
    while (bitPos != 0) {
        if (writing)
            WriteBits(zeros ? 0 : 1, 1);
        else
            ReadBits(1);
    }
}

void BasicObject::AppendBits(BasicObject& other)
{
    const uint32_t wholeBytes = other.bytePos;
    const int partialBits = other.bitPos;
    std::vector<uint8_t> bytes(wholeBytes + 1);
    for (uint32_t i = 0; i <= wholeBytes; ++i)
        bytes[i] = other.byteAt(i);
    for (uint32_t i = 0; i < wholeBytes && bytePos < BASIC_OBJECT_BLOCK; ++i)
        WriteBits(bytes[i], 8);
    if (partialBits)
        WriteBits(static_cast<uint32_t>(bytes[wholeBytes] >> (8 - partialBits)), partialBits);
}

void BasicObject::CopyBitsFrom(BasicObject& other)
{
    const uint32_t bits = other.bytePos * 8 + static_cast<uint32_t>(other.bitPos);
    other.SetPosition(0, 0);
    for (uint32_t i = 0; i < bits && bytePos < BASIC_OBJECT_BLOCK; ++i)
        WriteBits(other.ReadBits(1), 1);
}

uint32_t BasicObject::ReadBytes(void* buffer, uint32_t n)
{
    if (!buffer)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t i = 0;
    for (; i < n && bytePos < BASIC_OBJECT_BLOCK - 1; ++i)
        out[i] = static_cast<uint8_t>(ReadBits(8));
    return i;
}

void BasicObject::advanceBits(int n)
{
    const uint32_t bits = static_cast<uint32_t>(bitPos) + static_cast<uint32_t>(n);
    bytePos += bits / 8;
    bitPos = static_cast<int>(bits % 8);
    if (bytePos >= BASIC_OBJECT_BLOCK) {
        bytePos = BASIC_OBJECT_BLOCK;
        bitPos = 0;
    }
}

uint32_t BasicObject::ReadBits(int n)
{
    if (n <= 0)
        return 0;
    n = std::min(n, 32);
    if (n <= 8) {
        const uint32_t two = (static_cast<uint32_t>(byteAt(bytePos)) << 8) | byteAt(bytePos + 1);
        const uint32_t eight = (two >> (8 - bitPos)) & 0xFF;
        advanceBits(n);
        return eight >> (8 - n);
    }
    uint32_t value = 0;
    if (n % 8)
        value = ReadBits(n % 8);
    for (int k = 0; k < n / 8; ++k)
        value = (value << 8) | ReadBits(8);
    return value;
}

uint16_t BasicObject::ReadUInt16()
{
    return static_cast<uint16_t>(ReadBits(16));
}

uint32_t BasicObject::ReadUInt32()
{
    return ReadBits(32);
}

uint64_t BasicObject::ReadUInt64()
{
    ReadUInt32();
    return ReadUInt32();
}

void BasicObject::SkipBit()
{
    advanceBits(1);
}

int BasicObject::MatchCode(const uint32_t* table)
{
    if (!table)
        return 0;
    int index = 0;
    for (; table[2 * index] != 0; ++index) {
        const uint32_t savedByte = bytePos;
        const int savedBit = bitPos;
        const uint32_t bits = table[2 * index];
        if (ReadBits(static_cast<int>(std::min<uint32_t>(bits, 32))) == table[2 * index + 1])
            return index;
        bytePos = savedByte;
        bitPos = savedBit;
    }
    return index;
}

int BasicObject::SplitAtMarker(uint8_t marker, uint8_t* buffer, int capacity)
{
    if (!buffer)
        capacity = 0;
    // Works on a private copy; bits past the data read as zero.
    const std::vector<uint8_t> bytes = dataCopy();
    const uint64_t length = bytes.size();
    auto byteAtCopy = [&bytes](uint64_t i) -> uint32_t { return i < bytes.size() ? bytes[i] : 0; };
    // The 8 bits starting at an absolute bit index.
    auto eightAt = [&byteAtCopy](uint64_t bit) -> uint8_t {
        const uint32_t two = byteAtCopy(bit / 8) << 8 | byteAtCopy(bit / 8 + 1);
        return static_cast<uint8_t>(two >> (8 - bit % 8));
    };

    uint64_t bit = 0;
    bool found = false;
    for (uint64_t p = 0; p < length && !found; ++p)
        for (int offset = 0; offset < 7; ++offset)
            if (eightAt(p * 8 + uint64_t(offset)) == marker) {
                bit = p * 8 + uint64_t(offset) + 8;  // after the opening marker
                found = true;
                break;
            }
    if (!found)
        return -1;

    int stored = 0;
    while (bit / 8 < length) {
        const uint8_t byte = eightAt(bit);
        bit += 8;
        if (byte == marker) {
            // The data becomes the bits after the closing marker, from the start of the block.
            const uint64_t total = length * 8;
            const uint64_t rest = total > bit ? total - bit : 0;
            const uint32_t whole = static_cast<uint32_t>(rest / 8);
            const int partial = static_cast<int>(rest % 8);
            for (uint32_t i = 0; i < whole; ++i)
                putByte(i, eightAt(bit + uint64_t(i) * 8));
            // The last byte keeps only its leading bits; a copy ending on a byte boundary
            // clears the byte after it, as a bit-by-bit write would.
            putByte(whole, partial ? static_cast<uint8_t>(eightAt(bit + uint64_t(whole) * 8) & (0xFF00 >> partial))
                                   : 0);
            bytePos = whole;
            bitPos = partial;
            dataLength = std::min(whole + (partial ? 1u : 0u), BASIC_OBJECT_BLOCK);
            if (capacity > 0)
                buffer[stored] = 0;
            return stored;
        }
        if (stored < capacity - 1)
            buffer[stored++] = byte;
    }
    if (capacity > 0)
        buffer[stored] = 0;
    return -2;
}

void BasicObject::BitsToText(std::string& text, int group)
{
    text.clear();
    const uint64_t bits = uint64_t(dataLength) * 8;
    text.reserve(bits + (group > 0 ? bits / uint64_t(group) : 0));
    for (uint64_t i = 0; i < bits; ++i) {
        text += ((byteAt(uint32_t(i / 8)) >> (7 - i % 8)) & 1) ? '1' : '0';
        if (group > 0 && (i + 1) % uint64_t(group) == 0)
            text += ' ';
    }
}

void BasicObject::SetBitOrder(const int32_t* table, int n)
{
    bitOrder.clear();
    bitOrderInverse.clear();
    if (!table || n <= 0)
        return;
    for (int i = 0; i < n && table[i] != -1; ++i)
        bitOrder.push_back(table[i]);
    // Indexes that no entry maps to stay unmapped (negative, so ReorderBits skips them).
    bitOrderInverse.assign(bitOrder.size(), -2);
    for (size_t i = 0; i < bitOrder.size(); ++i) {
        const int32_t target = bitOrder[i];
        if (target >= 0 && static_cast<size_t>(target) < bitOrderInverse.size())
            bitOrderInverse[static_cast<size_t>(target)] = static_cast<int32_t>(i);
    }
}

void BasicObject::ReorderBits(bool forward)
{
    const std::vector<int32_t>& table = forward ? bitOrder : bitOrderInverse;
    if (table.empty() || !ownsData)
        return;
    constexpr uint32_t imageBytes = 1024;
    constexpr int32_t imageBits = imageBytes * 8;
    uint8_t image[imageBytes] = {};
    const size_t count = std::min<size_t>(table.size(), size_t(BASIC_OBJECT_BLOCK) * 8);
    for (size_t i = 0; i < count; ++i) {
        const int32_t target = table[i];
        if (target < 0 || target >= imageBits)
            continue;
        if ((byteAt(uint32_t(i / 8)) >> (7 - i % 8)) & 1)
            image[target / 8] |= static_cast<uint8_t>(1 << (7 - target % 8));
    }
    materialise(imageBytes);
    std::memcpy(block.data(), image, imageBytes);
}

void BasicObject::InterleaveData(uint32_t columns, bool interleave, bool fromStart)
{
    if (columns == 0 || !ownsData)
        return;
    const uint32_t start = fromStart ? 0 : bytePos;
    if (start >= dataLength)
        return;
    const uint32_t rows = (dataLength - start) / columns;
    if (rows == 0)
        return;
    const uint32_t count = rows * columns;
    materialise(start + count);
    const std::vector<uint8_t> source(block.begin() + start, block.begin() + start + count);
    uint8_t* out = block.data() + start;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) {
            if (interleave)
                out[c * rows + r] = source[r * columns + c];
            else
                out[r * columns + c] = source[c * rows + r];
        }
}

} // namespace vq
