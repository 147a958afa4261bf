#include "core/protocol.h"

#include "core/util/asymmetricFence.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <ctime>
#include <thread>

#include <unistd.h>

namespace vq {

namespace {

// ---- process-wide state ---------------------------------------------------------------
// Kept alive for the whole process: layers may still be destroyed during static teardown.

struct layerRegistry {
    std::mutex lock;
    std::map<std::string, protocol*> byKey;
    int counter = 1;   // the next instance number; never goes back, so numbers are never reused
};
layerRegistry& registry() {
    static layerRegistry* r = new layerRegistry;
    return *r;
}

struct liveCounts {
    std::mutex lock;
    std::map<std::string, int> byType;
};
liveCounts& counts() {
    static liveCounts* c = new liveCounts;
    return *c;
}

struct hookHolder {
    std::mutex lock;
    protocol::agentHooks hooks;
};
hookHolder& hookState() {
    static hookHolder* h = new hookHolder;
    return *h;
}
protocol::agentHooks currentHooks() {
    auto& h = hookState();
    std::lock_guard g(h.lock);
    return h.hooks;
}

std::string toLowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

// Whether the format holds no conversion but %s, %d and %%: most event lines are words and
// numbers ("%s %d\n"), written without the printf machinery.
bool wordsAndNumbers(const char* format) {
    for (const char* f = format; *f; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f != 's' && *f != 'd' && *f != '%') return false;
    }
    return true;
}

// A text longer than an event carries is cut to the bound; one that ended with a line end keeps
// it, so that its line never runs into the framing line after it.
void cutEventText(std::string& text) {
    if (text.size() <= protocol::maxEventText) return;
    const bool lineEnd = text.back() == '\n';
    text.resize(protocol::maxEventText);
    if (lineEnd) text.back() = '\n';
}

std::string formatText(const char* format, va_list args) {
    if (wordsAndNumbers(format)) {
        va_list again;
        va_copy(again, args);
        std::string text;
        const char* run = format;
        for (const char* f = format; *f; ++f) {
            if (*f != '%') continue;
            text.append(run, f);
            ++f;
            if (*f == '%') {
                text += '%';
            } else if (*f == 's') {
                const char* word = va_arg(again, const char*);
                text += word ? word : "(null)";
            } else {
                char digits[16];
                const auto end = std::to_chars(digits, digits + sizeof digits, va_arg(again, int)).ptr;
                text.append(digits, end);
            }
            run = f + 1;
        }
        va_end(again);
        text += run;
        cutEventText(text);
        return text;
    }
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, again);
    va_end(again);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    // Whole first: whether the text ends with a line end decides how it is cut.
    std::string text(size_t(n), '\0');
    vsnprintf(text.data(), size_t(n) + 1, format, args);
    cutEventText(text);
    return text;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits an action at "&"; a run of "&" counts as one and empty commands are dropped.
std::vector<std::string> splitCommands(const std::string& action) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= action.size()) {
        size_t amp = action.find('&', start);
        if (amp == std::string::npos) amp = action.size();
        if (amp > start) out.push_back(action.substr(start, amp - start));
        start = amp + 1;
    }
    return out;
}

// Counts the `%s` conversions of a filter pattern or action (`%%` stands for "%"); false
// when the text holds any other conversion.
bool countConversions(const std::string& s, int& conversions) {
    conversions = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 1 < s.size() && s[i + 1] == '%') {
            ++i;
        } else if (i + 1 < s.size() && s[i + 1] == 's') {
            ++conversions;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// An action that can take a captured value: no conversion but `%s` and `%%`, and at most
// one `%s` in each of its commands.
bool actionTakesValue(const std::string& action) {
    int conversions = 0;
    if (!countConversions(action, conversions)) return false;
    for (const std::string& part : splitCommands(action))
        if (!countConversions(part, conversions) || conversions > 1) return false;
    return true;
}

// Matches a text against a scanf-style pattern with exactly one `%s`: blanks in the pattern
// match any run of blanks, other bytes match themselves, `%s` takes the next run of
// non-blank bytes. True when the conversion captured a value (what follows it in the
// pattern does not undo the capture, as with scanf).
bool scanCapture(const std::string& pattern, const std::string& text, std::string& value) {
    int conversions = 0;
    if (!countConversions(pattern, conversions) || conversions != 1) return false;
    size_t i = 0, j = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (isBlank(c)) {
            while (i < pattern.size() && isBlank(pattern[i])) ++i;
            while (j < text.size() && isBlank(text[j])) ++j;
            continue;
        }
        if (c == '%') {
            while (j < text.size() && isBlank(text[j])) ++j;
            if (pattern[i + 1] == '%') {
                if (j >= text.size() || text[j] != '%') return false;
                ++j;
                i += 2;
                continue;
            }
            size_t start = j;
            while (j < text.size() && !isBlank(text[j])) ++j;
            if (j == start) return false;
            value = text.substr(start, j - start);
            return true;
        }
        if (j >= text.size() || text[j] != c) return false;
        ++i;
        ++j;
    }
    return false;
}

// One command of an action: apostrophes become double quotes, then `%%` becomes "%" and
// `%s` the captured value as one quoted word (escaped inside the quotes, so that neither a
// blank, a quote nor a line end in the value can start another word or command).
std::string substituteValue(const std::string& command, const std::string* value) {
    std::string cmd = command;
    std::replace(cmd.begin(), cmd.end(), '\'', '"');
    if (!value) return cmd;
    std::string escaped;
    for (char c : *value) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    std::string out;
    bool inQuotes = false;
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == '%' && i + 1 < cmd.size() && (cmd[i + 1] == '%' || cmd[i + 1] == 's')) {
            if (cmd[i + 1] == '%')
                out += '%';
            else if (inQuotes)
                out += escaped;
            else
                out += '"' + escaped + '"';
            ++i;
            continue;
        }
        if (c == '\\' && inQuotes && i + 1 < cmd.size()) {
            out += c;
            out += cmd[++i];
            continue;
        }
        if (c == '"') inQuotes = !inQuotes;
        out += c;
    }
    return out;
}

std::unique_ptr<msg> copyOf(const msg& packet) {
    return std::make_unique<msg>(packet);
}

// Where each thread shows the layers that its deliveries are arriving at: one slot per receiver
// of the first levels of its deliveries. A slot is written only by its thread, under the
// upperLock of the layer whose list held the receiver, so a removal that took that lock after it
// finds the receiver there until the thread is through with it; marking costs a plain store
// instead of a locked add on the layer. Receivers beyond the slots count on the layer's own
// counter (arriving).
//
// The same slots show, per level, the layer whose list of upper layers the thread walks (in()'s
// look-up of its receivers, done without that layer's upperLock) and how many walks at that level
// have ended: a change of the list waits for the walks that may have taken the old list before
// it frees it, and a removal waits for them before it looks at the receivers' marks.
struct arrivalSlots {
    static constexpr size_t depth = 16;
    static constexpr size_t width = 4;
    std::atomic<protocol*> at[depth][width]{};
    std::atomic<const protocol*> walking[depth]{};
    std::atomic<uint64_t> walksEnded[depth]{};
};

// The mark that a walk begins: ordered before the walk's reading of the list by the fence pair
// (asymmetricFence.h), and before whatever the thread wrote earlier.
constexpr std::memory_order walkMarkOrder =
    fencedOrder == std::memory_order_seq_cst ? std::memory_order_seq_cst : std::memory_order_release;

// The slots of every thread that has delivered packets; kept for the whole process.
struct slotRegistry {
    std::mutex lock;
    std::vector<const arrivalSlots*> threads;
};
slotRegistry& allSlots() {
    static slotRegistry* r = new slotRegistry;
    return *r;
}

constexpr uint32_t initialMinDelay = 0x540BE400u;   // low 32 bits of 10,000,000,000

// The statistics clock's replacement in tests; none: the system tick.
std::atomic<protocol::tickSourceFn> tickSource{nullptr};

// One packet's passage through the graph on one thread (protocol::in and protocol::down, with
// everything they call): the first booking reads the clock and the next few reuse the reading,
// since the whole passage takes microseconds. After maxReuse bookings, or when the passage
// waited (a blocking event), the clock is read again, so a long burst sent from inside one
// passage still sees the time move.
// The packet that the innermost protocol::in of this thread is processing, so that a layer
// that keeps it can take it over instead of copying it (protocol::keepPacket).
thread_local std::unique_ptr<msg>* processedPacket = nullptr;

class processing {
public:
    explicit processing(std::unique_ptr<msg>& packet) : outer(processedPacket) { processedPacket = &packet; }
    ~processing() { processedPacket = outer; }
    processing(const processing&) = delete;
    processing& operator=(const processing&) = delete;

private:
    std::unique_ptr<msg>* outer;
};

// Equal keys, compared in line (keys are short).
bool sameKey(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

struct passageClock {
    static constexpr int maxReuse = 8;
    int depth;
    int uses;
    bool valid;
    uint32_t now;
    // The same for the wall-clock seconds of the five-second tasks.
    int secondUses;
    bool secondValid;
    int64_t seconds;
};
thread_local passageClock passage{};

// Reading the millisecond clock costs tens of nanoseconds, as much as a layer's whole booking.
// Where the kernel keeps time by the processor's time-stamp counter, a passage that begins within
// a few microseconds (by that counter) of this thread's last reading reuses it: its packets are
// stamped as if booked those microseconds earlier, well below the clock's millisecond.
struct recentReading {
    bool valid = false;
    uint64_t counter = 0;
    uint32_t tick = 0;
};
thread_local recentReading lastReading{};

// Counter ticks within which a reading is reused; 0 until the counter's rate is known.
std::atomic<uint64_t> reuseTicks{0};
constexpr uint64_t reuseNanoseconds = 10000;

#if defined(__x86_64__)
uint64_t timeStampCounter() {
    return __builtin_ia32_rdtsc();
}

// Whether the system clock runs on the counter, so that the counter is steady and in step
// across processors.
bool counterKeepsTime() {
    static const bool steady = [] {
        FILE* f = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
        if (!f) return false;
        char source[32] = {};
        bool tsc = fgets(source, sizeof source, f) && std::strncmp(source, "tsc", 3) == 0 &&
                   (source[3] == '\n' || source[3] == '\0');
        fclose(f);
        return tsc;
    }();
    return steady;
}

// The clock read afresh, with the counter beside it; the first readings that lie 20 ms or more
// apart give the counter's rate.
uint32_t freshTick() {
    struct calibration {
        std::atomic<uint64_t> counter{0};
        std::atomic<uint64_t> nanoseconds{0};
    };
    static calibration first;
    timespec ts{};
    const uint64_t before = timeStampCounter();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ns = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    lastReading.counter = before;
    lastReading.tick = uint32_t(ns / 1000000u);
    lastReading.valid = true;
    if (reuseTicks.load(std::memory_order_relaxed) == 0 && counterKeepsTime()) {
        uint64_t firstNs = first.nanoseconds.load(std::memory_order_acquire);
        if (firstNs == 0) {
            first.counter.store(before, std::memory_order_relaxed);
            first.nanoseconds.store(ns, std::memory_order_release);
        } else if (ns > firstNs + 20000000u) {
            const uint64_t counted = before - first.counter.load(std::memory_order_relaxed);
            // Ticks per reuse window, rounded down: the window is never longer than intended.
            const uint64_t window = uint64_t(double(counted) * double(reuseNanoseconds) / double(ns - firstNs));
            reuseTicks.store(window > 0 ? window : 1, std::memory_order_relaxed);
        }
    }
    return lastReading.tick;
}

uint32_t passageTick() {
    if (lastReading.valid) {
        const uint64_t window = reuseTicks.load(std::memory_order_relaxed);
        // An unsigned difference: a counter that went back (another processor) reads afresh.
        if (window > 0 && timeStampCounter() - lastReading.counter < window) return lastReading.tick;
    }
    return freshTick();
}
#else
uint32_t passageTick() {
    return tickCount();
}
#endif

} // namespace

// The demultiplexing key and the receivers of the deliveries in progress on this thread, one
// level per nesting of in() (and of the walks over the layers above). Their storage is kept, so
// a delivery allocates nothing once a thread has seen keys of that length. Every receiver in a
// level is marked arriving until it is done with the packet (or the level ends): in the thread's
// slot for it, or on the layer's counter where the slots end.
class protocol::receiverFrame {
public:
    [[gnu::always_inline]] receiverFrame() : stack(local()), mine(stack.push()), depth(stack.depth - 1), key(mine.key) {}
    [[gnu::always_inline]] ~receiverFrame() {
        if (walkOpen) endWalk();
        for (size_t i = 0; i < mine.list.size(); ++i) done(i);
        stack.pop();
    }
    receiverFrame(const receiverFrame&) = delete;
    receiverFrame& operator=(const receiverFrame&) = delete;

    // Under the upperLock of the layer whose list holds `layer`.
    [[gnu::always_inline]] void take(protocol* layer) {
        const size_t i = mine.list.size();
        if (hasSlot(depth, i))
            stack.slots.at[depth][i].store(layer, std::memory_order_relaxed);
        else
            layer->arriving.fetch_add(1, std::memory_order_relaxed);
        if (i < mine.list.capacity()) [[likely]]
            mine.list.emplace_back(layer);   // the kept storage: no allocation
        else
            mine.list.push_back(layer);
    }
    size_t size() const { return mine.list.size(); }
    protocol* at(size_t i) const { return mine.list[i]; }
    // The receiver at i has the packet behind it: it no longer counts as arriving. After this the
    // thread does not touch the layer again: a removal waiting for it may delete it at once.
    [[gnu::always_inline]] void done(size_t i) {
        protocol* layer = mine.list[i];
        if (!layer) return;
        mine.list[i] = nullptr;
        if (hasSlot(depth, i))
            stack.slots.at[depth][i].store(nullptr, std::memory_order_release);
        else
            layer->arriving.fetch_sub(1, std::memory_order_release);
    }
    // Begins this level's walk of owner's list of upper layers: the list as it stands, which
    // stays valid until endWalk. False where the levels have no slot left: the caller then
    // reads the list under owner's upperLock.
    [[gnu::always_inline]] bool beginWalk(const protocol* owner, const upperView*& list) {
        if (depth >= arrivalSlots::depth) return false;
        stack.slots.walking[depth].store(owner, walkMarkOrder);
        lightFence();
        list = owner->view.load(fencedAcquire);
        walkOpen = true;
        return true;
    }
    // Ends it; a change of the list waiting for it then also sees the receivers marked so far.
    [[gnu::always_inline]] void endWalk() {
        walkOpen = false;
        std::atomic<uint64_t>& ended = stack.slots.walksEnded[depth];
        ended.store(ended.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        stack.slots.walking[depth].store(nullptr, std::memory_order_release);
    }
    // Returns once no walk of owner's list that began before the call is under way on another
    // thread; false when this thread walks that list itself (its walk is not waited for).
    static bool awaitWalks(const protocol* owner) {
        heavyFence();
        const arrivalSlots* own = &local().slots;
        bool ownWalk = false;
        struct pending {
            const arrivalSlots* thread;
            size_t level;
            uint64_t ended;
        };
        std::vector<pending> waits;
        slotRegistry& r = allSlots();
        {
            std::lock_guard g(r.lock);
            for (const arrivalSlots* t : r.threads)
                for (size_t d = 0; d < arrivalSlots::depth; ++d) {
                    if (t->walking[d].load(fencedAcquire) != owner) continue;
                    if (t == own)
                        ownWalk = true;
                    else
                        waits.push_back({t, d, t->walksEnded[d].load(std::memory_order_acquire)});
                }
        }
        // Walks take microseconds (the layers above are only asked for their keys): a short spin,
        // then naps.
        for (int round = 0; !waits.empty(); ++round) {
            {
                std::lock_guard g(r.lock);
                std::erase_if(waits, [&](const pending& w) {
                    // A thread that has ended walks nothing.
                    if (std::find(r.threads.begin(), r.threads.end(), w.thread) == r.threads.end()) return true;
                    return w.thread->walking[w.level].load(std::memory_order_acquire) != owner ||
                           w.thread->walksEnded[w.level].load(std::memory_order_acquire) != w.ended;
                });
            }
            if (waits.empty()) break;
            if (round < 50)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return !ownWalk;
    }
    // How many of the arrivals counted on the layer's counter are this thread's own.
    static int countedOnThisThread(const protocol* layer) {
        const levels& s = local();
        int n = 0;
        for (size_t d = 0; d < s.depth; ++d)
            for (size_t i = 0; i < s.all[d]->list.size(); ++i)
                if (s.all[d]->list[i] == layer && !hasSlot(d, i)) ++n;
        return n;
    }
    // Whether another thread's slots show an arrival at the layer.
    static bool inOtherThreadsSlots(const protocol* layer) {
        const arrivalSlots* own = &local().slots;
        slotRegistry& r = allSlots();
        std::lock_guard g(r.lock);
        for (const arrivalSlots* t : r.threads) {
            if (t == own) continue;
            for (const auto& row : t->at)
                for (const auto& slot : row)
                    if (slot.load(std::memory_order_acquire) == layer) return true;
        }
        return false;
    }

private:
    static bool hasSlot(size_t d, size_t i) { return d < arrivalSlots::depth && i < arrivalSlots::width; }

    struct level {
        std::string key;
        std::vector<protocol*> list;
    };
    struct levels {
        // Each level in a place of its own, so outer levels stay put while inner ones are added.
        std::vector<std::unique_ptr<level>> all;
        size_t depth = 0;
        arrivalSlots slots;
        levels() {
            slotRegistry& r = allSlots();
            std::lock_guard g(r.lock);
            r.threads.push_back(&slots);
        }
        ~levels() {
            slotRegistry& r = allSlots();
            std::lock_guard g(r.lock);
            r.threads.erase(std::find(r.threads.begin(), r.threads.end(), &slots));
        }
        [[gnu::always_inline]] level& push() {
            if (depth == all.size()) [[unlikely]]
                all.push_back(std::make_unique<level>());
            level& l = *all[depth++];
            l.key.clear();
            l.list.clear();
            return l;
        }
        void pop() { --depth; }
    };
    static levels& local() {
        thread_local levels s;
        return s;
    }
    levels& stack;
    level& mine;
    const size_t depth;
    bool walkOpen = false;

public:
    std::string& key;
};

// The upper layers in key order, with for each the entry under its key with one more "*".
struct protocol::upperView {
    struct entry {
        std::string key;
        protocol* layer;
        int starred;   // index of the entry under key + "*", or -1
    };
    std::vector<entry> entries;
    // The index of the entry under the key, or -1.
    int find(const std::string& key) const {
        auto at = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const entry& e, const std::string& k) { return keyOrder()(e.key, k); });
        return at != entries.end() && sameKey(at->key, key) ? int(at - entries.begin()) : -1;
    }
};

const protocol::upperView* protocol::publishUppers() {
    auto* next = new upperView;
    next->entries.reserve(uppers.size());
    for (auto& [key, upper] : uppers) next->entries.push_back({key, upper, -1});
    if (starredKeys > 0)
        for (upperView::entry& e : next->entries) e.starred = next->find(e.key + "*");
    return view.exchange(next, std::memory_order_seq_cst);
}

void protocol::retireView(const upperView* old) {
    // A walk under the lock (nested too deep for the slots) shows only as the lock's hold.
    const bool lockedHere = upperLock.isLocked() && upperLock.getOwner() == uint32_t(gettid());
    if (receiverFrame::awaitWalks(this) && !lockedHere) {
        delete old;
        return;
    }
    // This thread is walking the list it changed (from inside a look-up): the old view goes
    // with the layer.
    localLockGuard hold(upperLock);
    retiredViews.push_back(old);
}

std::vector<protocol*> protocol::detachUppers() {
    std::vector<protocol*> detached;
    const upperView* old;
    {
        localLockGuard hold(upperLock);
        for (auto& [key, upper] : uppers) detached.push_back(upper);
        uppers.clear();
        starredKeys = 0;
        old = publishUppers();
    }
    retireView(old);
    return detached;
}

// ---- agent hooks ----------------------------------------------------------------------

void protocol::setAgentHooks(agentHooks hooks) {
    auto& h = hookState();
    std::lock_guard g(h.lock);
    h.hooks = std::move(hooks);
}

// ---- construction and destruction ---------------------------------------------------

protocol::protocol(const std::string& typeKey, bool uncountedLayer)
    : loggingIf(), baseObject(typeKey), uncounted(uncountedLayer) {
    names.push_back(std::make_unique<const std::string>());
    publishedName.store(names.back().get(), std::memory_order_relaxed);
    upperLock.create();
    eventLock.create();
    nextTrimTime = int64_t(time(nullptr)) - 1;
    if (!uncounted) incrementInstanceCount(typeKey);
    {
        auto& r = registry();
        std::lock_guard g(r.lock);
        instanceNumber = r.counter;
        r.byKey.emplace(std::to_string(instanceNumber), this);
        ++r.counter;
    }
    protocol::reset();
}

protocol::~protocol() {
    life.reset();
    retire();
    if (!uncounted) releaseInstanceName(name);
    closeTrace();
    delete view.load();
    for (const upperView* old : retiredViews) delete old;
}

void protocol::incrementInstanceCount(const std::string& typeKey) {
    auto& c = counts();
    std::lock_guard g(c.lock);
    ++c.byType[typeKey];
}

void protocol::releaseInstanceName(const std::string& typeKey) {
    auto& c = counts();
    std::lock_guard g(c.lock);
    auto it = c.byType.find(typeKey);
    if (it != c.byType.end() && it->second > 0) --it->second;
}

int protocol::countInstances(const std::string& typeKey) {
    auto& c = counts();
    std::lock_guard g(c.lock);
    auto it = c.byType.find(typeKey);
    return it == c.byType.end() ? 0 : it->second;
}

void protocol::clearInstanceCounts() {
    auto& c = counts();
    std::lock_guard g(c.lock);
    c.byType.clear();
}

// ---- registry -------------------------------------------------------------------------

protocol* protocol::findByTag(const std::string& key) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.byKey.find(key);
    return it == r.byKey.end() ? nullptr : it->second;
}

protocol* protocol::findByInstance(int number) {
    return findByTag(std::to_string(number));
}

void protocol::retire() {
    {
        // Only entries that still point at this layer go: an entry under the same text
        // may belong to another layer (a tag registered first by someone else).
        auto& r = registry();
        std::lock_guard g(r.lock);
        auto drop = [&](const std::string& key) {
            auto it = r.byKey.find(key);
            if (it != r.byKey.end() && it->second == this) r.byKey.erase(it);
        };
        drop(std::to_string(instanceNumber));
        if (!tag.empty()) drop(tag);
    }
    std::unique_lock g(holdMutex);
    holdsGone.wait(g, [this] { return holds == 0; });
}

protocol::instanceHold protocol::holdInstance(int number, const protocol* expected) {
    instanceHold hold;
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.byKey.find(std::to_string(number));
    if (it == r.byKey.end() || (expected && it->second != expected)) return hold;
    protocol* layer = it->second;
    // Still registered, so not retired: the hold is taken before any retire can begin.
    std::lock_guard counting(layer->holdMutex);
    ++layer->holds;
    hold.layer = layer;
    return hold;
}

void protocol::instanceHold::release() {
    protocol* held = std::exchange(layer, nullptr);
    if (!held) return;
    std::lock_guard g(held->holdMutex);
    if (--held->holds == 0) held->holdsGone.notify_all();
}

protocol::instanceHold& protocol::instanceHold::operator=(instanceHold&& other) noexcept {
    if (this != &other) {
        release();
        layer = std::exchange(other.layer, nullptr);
    }
    return *this;
}

bool protocol::withLiveInstance(int number, const protocol* layer, const std::function<void(protocol&)>& action) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.byKey.find(std::to_string(number));
    if (it == r.byKey.end() || it->second != layer) return false;
    action(*it->second);
    return true;
}

int protocol::getInstanceCounter() {
    auto& r = registry();
    std::lock_guard g(r.lock);
    return r.counter;
}

void protocol::advanceInstanceCounter(int next) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    if (r.counter < next) r.counter = next;
}

void protocol::clearRegistry() {
    // The counter stays where it is: numbers are never reused within the process.
    auto& r = registry();
    std::lock_guard g(r.lock);
    r.byKey.clear();
}

std::vector<protocol*> protocol::getAllOfType(const std::string& typeKey) {
    std::vector<protocol*> out;
    auto& r = registry();
    std::lock_guard g(r.lock);
    for (auto& [key, layer] : r.byKey)
        if (layer->name == typeKey) out.push_back(layer);
    return out;
}

void protocol::setTag(const std::string& newTag) {
    auto& r = registry();
    std::lock_guard g(r.lock);
    // A layer that is tagged again leaves its old tag entry, so the registry never keeps
    // an entry that the layer's destruction would not remove.
    if (!tag.empty() && tag != newTag) {
        auto it = r.byKey.find(tag);
        if (it != r.byKey.end() && it->second == this) r.byKey.erase(it);
    }
    tag = newTag;
    if (!tag.empty()) r.byKey.emplace(tag, this);
}

// ---- virtual operations: base behaviour ---------------------------------------------

std::string protocol::getLogName() {
    if (tag.empty()) return name;
    return tag + "/" + getPeerId();
}

void protocol::reset() {
    setPeerId(std::string());
    for (protocol* inst : instances) inst->setPeerId(std::string());
    resetStatistics();
}

void protocol::resetStatistics() {
    std::lock_guard g(statsMutex);
    upCount = downCount = 0;
    lastUpTick = lastDownTick = 0;
    meanUpDelay = meanDownDelay = 0;
    jitterUp = jitterDown = 0;
    minUpDelay = minDownDelay = initialMinDelay;
    maxUpDelay = maxDownDelay = 0;
    rateUp = rateDown = 0;
    lastUpRateTime = lastDownRateTime = 0;
    statsStart = statsTick();
}

void protocol::reportAllStats() {
    // Unwatched layers emit nothing; the list is not even read, so the periodic report on
    // the packet threads leaves the access id alone.
    if (!watch) return;
    std::string list;
    if (!getStats(list, std::string())) return;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        std::string statName = list.substr(start, end - start);
        if (!statName.empty() && !isPacketStat(statName)) reportStats(statName, std::string());
        start = end + 1;
    }
}

bool protocol::reportStats(const std::string& statName, const std::string& peer) {
    if (!watch) return false;
    if (!peer.empty()) accessId = peer;
    std::string value;
    if (!getStats(value, statName)) return false;
    std::string label = peer;
    if (label.empty()) {
        std::string own = getPeerId();
        label = (own.empty() || own == "none") ? "none" : own;
    }
    event("%s %s %s %s\n", "Stats", label.c_str(), statName.c_str(), value.c_str());
    return true;
}

bool protocol::isPacketStat(const std::string& statName) {
    return statName == "Upstream_Last_Packet" || statName == "Downstream_Last_Packet";
}

void protocol::setName(const std::string& newName) {
    setInstanceName(newName);
}

void protocol::setInstanceName(const std::string& newName) {
    std::lock_guard hold(nameMutex);
    if (*publishedName.load(std::memory_order_relaxed) == newName) return;
    // A name the layer had before is published again: what it keeps grows only with new texts.
    for (const auto& kept : names)
        if (*kept == newName) {
            publishedName.store(kept.get(), std::memory_order_release);
            return;
        }
    names.push_back(std::make_unique<const std::string>(newName));
    publishedName.store(names.back().get(), std::memory_order_release);
}

std::string protocol::describe() {
    if (tag.empty()) return getName();
    return getName() + "/" + tag;
}

bool protocol::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool protocol::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int protocol::sendUp(msg&) {
    return 1;
}

int protocol::getIndex(std::string&, msg&) {
    return blocked ? 0 : 1;
}

int protocol::sendDown(std::unique_ptr<msg>) {
    return 1;
}

bool protocol::onUnknownIndex(std::string&, msg&) {
    return false;
}

std::string protocol::getDefinition() {
    const std::string own = getName();
    size_t slash = own.find('/');
    std::string tail = slash == std::string::npos ? own : own.substr(slash + 1);
    return newCommandPrefix() + " " + idOf(lower) + " " + commandWord(name) + " " + commandWord(tail);
}

bool protocol::init() {
    return true;
}

bool protocol::postInit(protocol*) {
    return true;
}

bool protocol::close() {
    closeTrace();
    return true;
}

bool protocol::terminate() {
    return true;
}

int protocol::getHeaderSize() {
    return 0;
}

protocol* protocol::clone() {
    return nullptr;
}

void protocol::onClearPeer() {
    close();
}

void protocol::onNotification(const std::string&, protocol*, void*) {}

protocol* protocol::getBindee() const {
    return nullptr;
}

// ---- linking ----------------------------------------------------------------------

bool protocol::addProtocol(const std::string& key, protocol* upper) {
    if (!upper) return false;
    return enterProtocol(attachProtocol(key, upper), upper);
}

std::string protocol::attachProtocol(const std::string& key, protocol* upper) {
    std::string free = key;
    {
        localLockGuard hold(upperLock);
        while (uppers.count(free)) {
            log(8, "%s: failed to insert element %s", "protocol::addProtocol", free.c_str());
            free += "*";
        }
    }
    if (!upper->lower) {
        upper->setName(free);
        upper->lower = this;
        upper->inheritLogging(*this);
    } else {
        upper->secondLower = this;
    }
    return free;
}

bool protocol::enterProtocol(const std::string& key, protocol* upper) {
    if (!upper) return false;
    std::string free = key;
    for (;;) {
        const upperView* old = nullptr;
        bool entered = false;
        {
            localLockGuard hold(upperLock);
            if (uppers.emplace(free, upper).second) {
                if (!free.empty() && free.back() == '*') ++starredKeys;
                old = publishUppers();
                entered = true;
            }
        }
        if (entered) {
            if (old) retireView(old);
            break;
        }
        // Taken since it was attached: the next key, and the name that goes with it.
        free += "*";
        if (upper->lower == this) upper->setName(free);
    }
    log(8, "%s: inserted element %s", "protocol::addProtocol", free.c_str());
    return true;
}

bool protocol::removeProtocol(const std::string& key, bool awaitArrivals) {
    protocol* gone;
    const upperView* old;
    {
        localLockGuard hold(upperLock);
        auto it = uppers.find(key);
        if (it == uppers.end()) return false;
        gone = it->second;
        if (!key.empty() && key.back() == '*' && starredKeys > 0) --starredKeys;
        uppers.erase(it);
        old = publishUppers();
    }
    // Once the walks that may have taken the old list are over, every packet on its way to the
    // layer is marked arriving.
    retireView(old);
    // A packet still arriving finds the layer as it was, lower link included.
    if (awaitArrivals) gone->awaitArrivals();
    gone->lower = nullptr;
    return true;
}

void protocol::awaitArrivals() {
    const int own = receiverFrame::countedOnThisThread(this);
    // Arrivals take microseconds, unless a layer above waits for something: a short spin, then
    // naps that grow to half a millisecond.
    for (int round = 0;; ++round) {
        if (arriving.load(std::memory_order_acquire) <= own && !receiverFrame::inOtherThreadsSlots(this)) return;
        if (round < 50)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(round < 100 ? 50 : 500));
    }
}

// ---- walks ------------------------------------------------------------------------

protocol* protocol::findUpperByName(const std::string& wanted) {
    localLockGuard hold(upperLock);
    for (auto& [key, upper] : uppers) {
        if (upper->nameNow() == wanted) return upper;
        if (protocol* found = upper->findUpperByName(wanted)) return found;
    }
    return nullptr;
}

protocol* protocol::findUpperByTag(const std::string& wantedTag) {
    localLockGuard hold(upperLock);
    for (auto& [key, upper] : uppers) {
        if (upper->tag == wantedTag) return upper;
        if (protocol* found = upper->findUpperByTag(wantedTag)) return found;
    }
    return nullptr;
}

protocol* protocol::findLower(const std::string& typeKey) {
    for (protocol* p = this; p; p = p->lower)
        if (p->name == typeKey) return p;
    return nullptr;
}

protocol* protocol::findLowerByName(const std::string& wanted) {
    for (protocol* p = this; p; p = p->lower)
        if (p->nameNow() == wanted) return p;
    return nullptr;
}

protocol* protocol::getBottom() {
    protocol* p = this;
    while (p->lower) p = p->lower;
    return p;
}

void protocol::collectUpper(const std::string& typeKey, std::vector<protocol*>& list, bool takeLock) {
    std::optional<localLockGuard> hold;
    if (takeLock) hold.emplace(upperLock);
    for (auto& [key, upper] : uppers) {
        if (upper->name == typeKey) list.push_back(upper);
        // Each layer's list is read under its own lock, taken from the bottom up as a packet's
        // passage takes them: "new" may add to a list higher up meanwhile.
        upper->collectUpper(typeKey, list, true);
    }
}

void protocol::collectLower(const std::string& typeKey, std::vector<protocol*>& list) {
    protocol* bottom = this;
    for (protocol* p = lower; p; p = p->lower) {
        if (p->name == typeKey) list.push_back(p);
        bottom = p;
    }
    // No lock of this layer is held here: the walk from the bottom takes the locks of the layers
    // below it first.
    std::vector<protocol*> binders;
    bottom->collectUpper("bind", binders, true);
    for (protocol* b : binders) {
        if (b->getBindee() != this || !b->lower) continue;
        if (protocol* found = b->lower->findLower(typeKey)) list.push_back(found);
    }
}

std::vector<std::pair<std::string, protocol*>> protocol::getUppers() {
    localLockGuard hold(upperLock);
    return std::vector<std::pair<std::string, protocol*>>(uppers.begin(), uppers.end());
}

int protocol::totalHeaderSize() {
    int total = 0;
    for (protocol* p = this; p; p = p->lower) total += p->getHeaderSize();
    return total;
}

// ---- identifiers and texts ------------------------------------------------------

std::string protocol::getId() {
    return tag.empty() ? std::to_string(instanceNumber) : tag;
}

std::string protocol::idOf(protocol* layer) {
    // Quoted so that the input framing reads the tag back as it is (capitals, blanks, quotes
    // and backslashes included).
    if (layer && !layer->tag.empty()) return quoteCommandWord(layer->tag);
    if (!layer || !lower) return "0";
    return std::to_string(layer->instanceNumber);
}

std::string protocol::newCommandPrefix() {
    return tag.empty() ? std::string("new") : "new/" + commandWord(tag);
}

std::string protocol::getNameTail() {
    const std::string own = getName();
    size_t slash = own.find('/');
    return slash == std::string::npos ? std::string() : own.substr(slash + 1);
}

std::string protocol::debugLine() {
    char buf[1024];
    std::string desc = describe();
    snprintf(buf, sizeof buf, "%d %s %s %d(%s) %d (%p | %p | %p)\n", instanceNumber, name.c_str(),
             desc.c_str(), lower ? lower->instanceNumber : 0,
             lower && !lower->tag.empty() ? lower->tag.c_str() : "none",
             secondLower ? secondLower->instanceNumber : 0, static_cast<void*>(this),
             static_cast<void*>(lower), static_cast<void*>(secondLower));
    return buf;
}

std::string protocol::getServerName(bool blanksToUnderscores) {
    if (!agentServer) return std::string();
    auto hooks = currentHooks();
    std::string product = hooks.productName ? hooks.productName(agentServer) : std::string();
    if (blanksToUnderscores) std::replace(product.begin(), product.end(), ' ', '_');
    return product;
}

std::string protocol::getServerVersion() {
    if (!agentServer) return std::string();
    auto hooks = currentHooks();
    return hooks.productVersion ? hooks.productVersion(agentServer) : std::string();
}

// ---- sessions ---------------------------------------------------------------------

void protocol::addSession(const std::string& sessionName) {
    if (!hasSession(sessionName)) sessions.push_back(sessionName);
}

bool protocol::hasSession(const std::string& sessionName) {
    return std::find(sessions.begin(), sessions.end(), sessionName) != sessions.end();
}

void protocol::clearSessions() {
    forEachUpper([](protocol& upper) { upper.clearSessions(); });
    sessions.clear();
    currentSession.clear();
}

// ---- accessors ----------------------------------------------------------------------

bool protocol::setEventCallback(eventCallbackFn callback, void* userData) {
    using plainCallback = void (*)(const std::string&, void*);
    const agentHooks hooks = currentHooks();
    const plainCallback* plain = callback.target<plainCallback>();
    eventAudience = plain && hooks.eventCallback && *plain == hooks.eventCallback ? hooks.eventsHeard : nullptr;
    eventCallback = std::move(callback);
    eventUserData = userData;
    return true;
}

std::string protocol::getPeerId() {
    std::lock_guard g(textMutex);
    return peerId;
}

std::map<std::string, std::vector<protocol*>> protocol::getSubscribers() {
    std::lock_guard g(textMutex);
    return subscribers;
}

// The file before the level: a layer may already take packets, and a level without its file
// would send the lines to standard output (the controller's script output).
void protocol::inheritLogging(protocol& from) {
    setLogFile(from.getLogFile());
    setLogLevel(from.getLogLevel());
}

// ---- events -------------------------------------------------------------------------

bool protocol::eventLinesHeard() const {
    if (filtering.load(std::memory_order_relaxed) || logs(7)) return true;
    const auto heard = eventAudience.load(std::memory_order_relaxed);
    return eventCallback && (!heard || heard(eventUserData));
}

bool protocol::vEmit(const std::string* peer, bool silenceable, bool wait, bool all,
                     const char* format, va_list args) {
    if (silenceable && noEvents) return false;
    // A line that nobody would see is not written at all.
    if (!wait && !all && !eventLinesHeard()) return false;
    std::string text = formatText(format, args);
    std::string who = peer ? *peer : getPeerId();
    if (all) return emitAll(who, text);
    return emitEvent(who, text, wait);
}

bool protocol::event(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(nullptr, true, false, false, format, args);
    va_end(args);
    return r;
}

bool protocol::peerEvent(const std::string& peer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(&peer, true, false, false, format, args);
    va_end(args);
    return r;
}

bool protocol::eventWait(bool wait, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(nullptr, false, wait, false, format, args);
    va_end(args);
    return r;
}

bool protocol::peerEventWait(const std::string& peer, bool wait, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(&peer, false, wait, false, format, args);
    va_end(args);
    return r;
}

bool protocol::eventAll(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(nullptr, false, false, true, format, args);
    va_end(args);
    return r;
}

bool protocol::peerEventAll(const std::string& peer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool r = vEmit(&peer, false, false, true, format, args);
    va_end(args);
    return r;
}

size_t protocol::eventTextRoom(const std::string* peer) {
    const std::string who = peer ? *peer : getPeerId();
    const bool withPeer = !who.empty() && who != "none";
    const size_t head = 7 + getId().size() + (withPeer ? who.size() + 1 : 0);
    return head < maxEventText ? maxEventText - head : 0;
}

bool protocol::emitEvent(const std::string& peer, const std::string& text, bool wait) {
    const std::string id = getId();
    const bool withPeer = !peer.empty() && peer != "none";
    std::string line;
    line.reserve(7 + id.size() + (withPeer ? peer.size() + 1 : 0) + text.size());
    line += "event ";
    line += id;
    if (withPeer) {
        line += '/';
        line += peer;
    }
    line += ' ';
    line += text;
    if (logs(7)) log(7, "%s", line.c_str());
    if (filtering.load(std::memory_order_relaxed)) runEventFilters(text);
    if (!eventCallback) return false;
    if (wait) eventLock.setValue(1);
    eventCallback(line, eventUserData);
    if (!wait) return false;
    // A packet passing meanwhile on this thread reads the clock again after the wait.
    packetPassage::clockMoved();

    // Wait for the acknowledgement until the wall-clock second has moved on by two
    // (one to two seconds), blocked on the hand-shake rather than polling it.
    auto sysNow = std::chrono::system_clock::now();
    auto secondStart = std::chrono::floor<std::chrono::seconds>(sysNow);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(secondStart + std::chrono::seconds(2) - sysNow);
    return eventLock.waitValue(0, int(left.count()));
}

void protocol::unblockEvent() {
    eventLock.setValue(0);
}

void protocol::runEventFilters(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> filters;
    {
        localLockGuard hold(upperLock);
        if (eventFilters.empty()) return;
        for (auto& [number, filter] : eventFilters) filters.push_back(filter);
    }
    for (auto& [pattern, action] : filters) {
        bool captured = false;
        std::string value;
        if (text.compare(0, pattern.size(), pattern) != 0) {
            if (!actionTakesValue(action)) continue;
            if (!scanCapture(pattern, text, value)) continue;
            if (value.size() > maxFilterValue) {
                log(3, "%s: value for event '%s' too long", "protocol::emitEvent", text.c_str());
                continue;
            }
            captured = true;
        }
        if (action.empty() || !agentServer) continue;
        auto hooks = currentHooks();
        // The action is split into its commands before the value goes in, so the value
        // can never add a command of its own.
        for (const std::string& part : splitCommands(action)) {
            std::string command = substituteValue(part, captured ? &value : nullptr) + "\n";
            log(7, "action for event '%s' is '%s'", text.c_str(), command.c_str());
            if (hooks.runCommand) hooks.runCommand(agentServer, command);
        }
    }
}

bool protocol::emitAll(const std::string& peer, const std::string& text) {
    emitEvent(peer, text, false);
    forEachUpper([&](protocol& upper) { upper.emitAll(peer, text); });
    return true;
}

bool protocol::subscribe(const std::string& notificationName, protocol* publisher) {
    if (!publisher) return false;
    std::lock_guard g(publisher->textMutex);
    auto& list = publisher->subscribers[notificationName];
    if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
    return true;
}

bool protocol::unsubscribe(const std::string& notificationName, protocol* publisher) {
    if (!publisher) return false;
    std::lock_guard g(publisher->textMutex);
    auto it = publisher->subscribers.find(notificationName);
    if (it == publisher->subscribers.end()) return false;
    auto at = std::find(it->second.begin(), it->second.end(), this);
    if (at == it->second.end()) return false;
    it->second.erase(at);
    return true;
}

bool protocol::notify(const std::string& notificationName, void* data) {
    std::vector<protocol*> list;
    {
        std::lock_guard g(textMutex);
        auto it = subscribers.find(notificationName);
        if (it == subscribers.end()) return false;
        list = it->second;
    }
    for (protocol* subscriber : list) subscriber->onNotification(notificationName, this, data);
    return true;
}

// ---- peers, access ids and extra instances ---------------------------------------

void protocol::setPeerId(const std::string& peer) {
    std::string low = toLowerAscii(peer);
    peerAvailable = low.empty() || low == "none";
    {
        std::lock_guard g(textMutex);
        peerId = low;
    }
    std::vector<protocol*> followers;
    collectUpper("player", followers, true);
    collectUpper("generator", followers, true);
    for (protocol* f : followers) {
        std::lock_guard g(f->textMutex);
        if (f->peerId.empty()) f->peerId = low;
    }
    log(7, "%s: set peer %s", "protocol::setPeerId", low.c_str());
}

void protocol::setPeerAvailable(bool flag) {
    peerAvailable = flag;
    log(7, "%s: set peer available %s", "protocol::setPeerAvailable", getPeerId().c_str());
}

bool protocol::isFree() {
    std::string p = getPeerId();
    return p.empty() || p == "none" || peerAvailable;
}

protocol* protocol::findInstanceByPeer(const std::string& peer, bool fallBack) {
    if (equalsIgnoreCase(getPeerId(), peer)) return this;
    for (protocol* inst : instances)
        if (equalsIgnoreCase(inst->getPeerId(), peer)) return inst;
    return fallBack ? this : nullptr;
}

protocol* protocol::assignPeer(const std::string& peer) {
    log(7, "%s: assign peer %s", "protocol::assignPeer", peer.c_str());
    if (isFree()) {
        setPeerId(peer);
        return this;
    }
    protocol* candidate = getPeerId() == peer ? this : nullptr;
    for (protocol* inst : instances) {
        if (!candidate && inst->peerAvailable) {
            candidate = inst;
            break;
        }
        std::string p = inst->getPeerId();
        if (p.empty() || p == "none") {
            inst->setPeerId(peer);
            return inst;
        }
    }
    if (candidate) candidate->setPeerId(peer);
    return candidate;
}

bool protocol::clearPeer(const std::string& peer) {
    log(7, "%s: clear peer %s", "protocol::clearPeer", peer.c_str());
    forEachUpper([&](protocol& upper) { upper.clearPeer(peer); });
    std::string low = toLowerAscii(peer);
    auto release = [&](protocol* layer) {
        if (!equalsIgnoreCase(layer->getPeerId(), peer)) return;
        layer->setPeerAvailable(true);
        layer->log(7, "%s: clearing peer %s", "protocol::clearPeer", low.c_str());
        layer->onClearPeer();
    };
    release(this);
    for (protocol* inst : instances) release(inst);
    return true;
}

int protocol::availablePeers() {
    log(7, "%s: checking main peer available %s [size %d]", "protocol::availablePeers",
        getPeerId().c_str(), int(instances.size()));
    int free = isFree() ? 1 : 0;
    for (size_t i = 0; i < instances.size(); ++i) {
        log(7, "%s: checking peer available [%d] %s", "protocol::availablePeers", int(i),
            instances[i]->getPeerId().c_str());
        if (instances[i]->isFree()) ++free;
    }
    return free;
}

protocol* protocol::checkAccessId(bool& failed, bool fallBack, const std::string& id) {
    log(7, "%s: checking accessId %s", "protocol::checkAccessId", accessId.c_str());
    failed = false;
    if (maxInstances == 0) {
        // Nothing is resolved, but the access id still belongs to this command only.
        accessId.clear();
        return nullptr;
    }
    if (!id.empty()) accessId = id;
    if (accessId.empty()) return nullptr;
    protocol* found = findInstanceByPeer(accessId, fallBack);
    if (!found) found = assignPeer(accessId);
    if (!found) {
        log(3, "%s: cannot get accessId %s", "protocol::checkAccessId", accessId.c_str());
        event("%s %s %s \"Out of Resources\"\n", "Fatal_Error", tag.c_str(), accessId.c_str());
        failed = true;
    }
    accessId.clear();
    return found;
}

bool protocol::stampAccessId(msg& packet) {
    if (maxInstances == 0) return false;
    packet.setAccessId(peerId);
    return true;
}

protocol* protocol::newInstance() {
    if (!multiInstance || int(instances.size()) + 1 >= maxInstances) return nullptr;
    protocol* twin = clone();
    if (!twin) return nullptr;
    size_t n = instances.size();
    // The twin enters the list of the instance below only once it is whole.
    protocol* below = lower && lower->instances.size() > n ? lower->instances[n] : nullptr;
    std::string key;
    if (below)
        key = below->attachProtocol(getName(), twin);
    else
        twin->lower = lower;
    twin->secondLower = secondLower;
    twin->setName(getName());
    twin->setTag(tag);
    twin->setEventCallback(eventCallback, eventUserData);
    twin->inheritLogging(*this);
    if (below) below->enterProtocol(key, twin);
    instances.push_back(twin);
    return twin;
}

void protocol::linkInstances() {
    for (protocol* inst : instances) {
        inst->instances.push_back(this);
        for (protocol* sibling : instances) inst->instances.push_back(sibling);
    }
}

// ---- packet flow ------------------------------------------------------------------

void protocol::setTickSource(tickSourceFn source) {
    tickSource.store(source, std::memory_order_relaxed);
}

uint32_t protocol::statsTick() {
    if (tickSourceFn source = tickSource.load(std::memory_order_relaxed)) return source();
    if (passage.depth == 0) return tickCount();
    if (!passage.valid || passage.uses >= passageClock::maxReuse) {
        passage.now = passageTick();
        passage.valid = true;
        passage.uses = 0;
    }
    ++passage.uses;
    return passage.now;
}

protocol::packetPassage::packetPassage() {
    if (passage.depth++ == 0) passage.valid = passage.secondValid = false;
}

protocol::packetPassage::~packetPassage() {
    --passage.depth;
}

void protocol::packetPassage::clockMoved() {
    passage.valid = passage.secondValid = false;
    lastReading.valid = false;
}

// Counting is done here, beside the statistics clock, so that a layer's booking of a packet is
// one piece of code with the clock's reading.
void protocol::countUp(msg& packet) {
    countPacket(packet, true);
}

void protocol::countDown(msg& packet) {
    countPacket(packet, false);
}

void protocol::countPacket(msg& packet, bool upstream) {
    uint32_t now = statsTick();
    {
        std::lock_guard g(statsMutex);
        uint32_t& count = upstream ? upCount : downCount;
        uint32_t& lastTick = upstream ? lastUpTick : lastDownTick;
        uint32_t& mean = upstream ? meanUpDelay : meanDownDelay;
        uint32_t& jitter = upstream ? jitterUp : jitterDown;
        uint32_t& minimum = upstream ? minUpDelay : minDownDelay;
        uint32_t& maximum = upstream ? maxUpDelay : maxDownDelay;
        ++count;
        if (lastTick != 0) {
            // Smoothed gap and its variation: the new sample weighs 0.7, the history 0.3;
            // the variation is measured against the mean before this packet.
            uint32_t gap = now - lastTick;
            uint32_t deviation = gap > mean ? gap - mean : mean - gap;
            jitter = deviation * 7 / 10 + jitter * 3 / 10;
            mean = gap * 7 / 10 + mean * 3 / 10;
            if (gap > maximum) maximum = gap;
            if (gap < minimum) minimum = gap;
            // The rate steps once per millisecond at most: mostly nothing to do.
            uint32_t& rateTime = upstream ? lastUpRateTime : lastDownRateTime;
            if (now - statsStart != rateTime)
                updateRate(upstream ? rateUp : rateDown, rateTime, uint32_t(std::max(packet.getLength(-1), 0)), now);
        }
        lastTick = now;
        std::vector<uint8_t>& last = upstream ? lastUpPacket : lastDownPacket;
        const uint8_t* bytes = packet.getData(-1);
        const int length = packet.getLength(-1);
        if (bytes && length > 0) {
            // The kept storage is refilled in place: packets of one layer mostly have one length.
            if (last.size() != size_t(length)) last.resize(size_t(length));
            std::memcpy(last.data(), bytes, size_t(length));
        } else {
            last.clear();
        }
    }
    if (tracing.load(std::memory_order_relaxed)) writeTrace(packet, upstream);
}

int protocol::takeReceivers(msg& packet, receiverFrame& receivers, bool& listEmpty) {
    // The receivers are taken from the list and marked arriving (so none of them can be unlinked
    // and deleted meanwhile); the packet is passed after the walk of the list has ended. The
    // walk reads the list's current view without the lock: a change of the list replaces the
    // view and waits for the walks that may have taken the old one (removal, publishUppers).
    int how = noTaker;
    std::string& key = receivers.key;
    const upperView* list = nullptr;
    const bool walking = receivers.beginWalk(this, list);
    std::optional<localLockGuard> hold;
    if (!walking) {
        // Nested too deep for the slots: the list is read under the lock.
        hold.emplace(upperLock);
        list = view.load(std::memory_order_acquire);
    }
    static const upperView none;
    const upperView* current = list ? list : &none;
    const bool logsIndex = logs(8);
    for (size_t e = 0; e < current->entries.size() && how == noTaker; ++e) {
        protocol* asked = current->entries[e].layer;
        key.clear();
        int index = asked->getIndex(key, packet);
        if (logsIndex) log(8, "%s: checking index %d for %s", "protocol::in", index, asked->name.c_str());
        if (key.size() == 4 && std::memcmp(key.data(), "pass", 4) == 0) {
            if (logsIndex) log(8, "%s: passthrough", "protocol::in");
            receivers.take(asked);
            how = oneByOne;
            break;
        }
        if (index == 2) {
            // Fan-out: every upper layer gets a packet of its own.
            for (const upperView::entry& each : current->entries) receivers.take(each.layer);
            how = fanOut;
            break;
        }
        if (index != 1) continue;
        for (;;) {
            const auto& entries = current->entries;
            // Most layers have one layer above: one comparison instead of a search.
            int found = entries.size() == 1 ? (sameKey(entries[e].key, key) ? int(e) : -1) : current->find(key);
            if (found < 0) {
                if (asked->onUnknownIndex(key, packet)) {
                    // The asked layer may have linked a layer under the new key: the look-up
                    // goes on in the list as it is now, from the asked layer's place in it.
                    const upperView* now = view.load(fencedAcquire);
                    if (now && now != current) {
                        const std::string at = entries[e].key;
                        current = now;
                        auto place = std::lower_bound(
                            now->entries.begin(), now->entries.end(), at,
                            [](const upperView::entry& x, const std::string& k) { return keyOrder()(x.key, k); });
                        e = size_t(place - now->entries.begin());
                        if (e >= now->entries.size() || !sameKey(now->entries[e].key, at)) {
                            // The asked layer left the list meanwhile: go on after its place.
                            --e;
                            break;
                        }
                    }
                    continue;
                }
                if (logsIndex) log(8, "%s: failed to find index %s", "protocol::in", key.c_str());
                break;
            }
            if (logsIndex) log(8, "%s: processing index %s", "protocol::in", key.c_str());
            // The layers under key, key*, key** ... each get the packet.
            for (; found >= 0; found = entries[size_t(found)].starred) receivers.take(entries[size_t(found)].layer);
            how = oneByOne;
            break;
        }
    }
    listEmpty = current->entries.empty();
    if (walking) receivers.endWalk();
    return how;
}

[[gnu::flatten]] bool protocol::in(std::unique_ptr<msg> packet, bool process) {
    if (!packet) return false;
    packetPassage passage;
    // A packet that each layer hands on to one layer above climbs in this loop, a level per
    // layer, instead of in a call of in() per layer. Each level keeps its receiver marked
    // arriving until the whole climb has ended, as the nested calls would until they returned,
    // and the levels are released from the innermost out. Where the loop's levels run out, and
    // where a layer hands the packet to several layers, their in() takes it over.
    constexpr int most = 8;
    struct levelsOfClimb {
        alignas(receiverFrame) unsigned char room[most][sizeof(receiverFrame)];
        int used = 0;
        bool full() const { return used == most; }
        receiverFrame& next() { return *::new (room[used++]) receiverFrame; }
        ~levelsOfClimb() {
            while (used > 0) std::launder(reinterpret_cast<receiverFrame*>(room[--used]))->~receiverFrame();
        }
    } climb;
    protocol* layer = this;
    for (int level = 0;; ++level) {
        // Whether the packet was handed on by a lower level: then this level's result is not
        // the caller's.
        const bool handedOn = level > 0;
        if (process) {
            int r;
            {
                processing current(packet);
                r = layer->up(*packet);
            }
            if (!packet) {
                // A layer kept the packet (keepPacket): it has left the flow.
                if (r != 2) layer->log(3, "%s: %s kept a packet it passed on", "protocol::in", layer->name.c_str());
                return handedOn;
            }
            if (r == 2) {
                packet.reset();
                if (layer->logs(8)) layer->log(8, "%s: done processing %s", "protocol::in", layer->name.c_str());
                return handedOn;
            }
            if (r == 0) {
                packet.reset();
                layer->log(3, "%s: error processing %s", "protocol::in", layer->name.c_str());
                return handedOn;
            }
        }
        process = true;
        if (layer->logs(8)) {
            int length = packet->getLength(-1);
            layer->log(8, "%s: %s gets %d bytes", "protocol::in", layer->name.c_str(), length);
            if (length > 0) layer->logHex(9, packet->getData(-1), length, 0, 0);
        }

        receiverFrame& receivers = climb.next();
        bool listEmpty;
        const int how = layer->takeReceivers(*packet, receivers, listEmpty);
        const size_t count = receivers.size();
        if (how == oneByOne && count == 1 && !climb.full()) {
            layer = receivers.at(0);
            continue;
        }
        if (how == fanOut) {
            // The last one takes the original, so a single upper layer costs no copy.
            for (size_t i = 0; i + 1 < count; ++i) {
                receivers.at(i)->in(copyOf(*packet), true);
                receivers.done(i);
            }
            packet->standInForCopy();
            receivers.at(count - 1)->in(std::move(packet), true);
            receivers.done(count - 1);
            return true;
        }
        if (how == oneByOne) {
            // The first gets the packet itself, the others copies.
            for (size_t i = 0; i < count; ++i) {
                if (i + 1 == count) {
                    receivers.at(i)->in(std::move(packet), true);
                } else {
                    auto copy = copyOf(*packet);
                    receivers.at(i)->in(std::move(packet), true);
                    packet = std::move(copy);
                }
                receivers.done(i);
            }
            return true;
        }

        if (listEmpty) {
            std::string peer;
            {
                localLockGuard hold(layer->upperLock);
                if (layer->destinationPeer != "None") peer = layer->destinationPeer;
            }
            if (!peer.empty()) {
                if (protocol* target = findByTag(peer)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    packet->setAccessId(std::string());
                    target->down(nullptr, std::move(packet));
                    return true;
                }
            }
        }
        layer->log(3, "%s: no upstream protocols for %s", "protocol::in", layer->name.c_str());
        // Freed before the levels let go of their receivers, as it was when each level was a call.
        packet.reset();
        return handedOn;
    }
}

void protocol::passToAllUppers(std::unique_ptr<msg> packet, const protocol* except) {
    if (!packet) return;
    packetPassage passage;
    receiverFrame receivers;
    {
        localLockGuard hold(upperLock);
        for (auto& [key, upper] : uppers)
            if (upper != except) receivers.take(upper);
    }
    const size_t count = receivers.size();
    for (size_t i = 0; i < count; ++i) {
        // The last receiver takes the packet itself; the others get copies.
        if (i + 1 < count)
            receivers.at(i)->in(copyOf(*packet), true);
        else
            receivers.at(i)->in(std::move(packet), true);
        receivers.done(i);
    }
}

bool protocol::passToEveryClaimant(std::unique_ptr<msg>& packet) {
    if (!packet) return false;
    receiverFrame receivers;
    {
        localLockGuard hold(upperLock);
        if (uppers.size() < 2) return false;
        std::string key;
        for (auto& [name, upper] : uppers) {
            key.clear();
            upper->getIndex(key, *packet);
            if (key == "pass") receivers.take(upper);
        }
    }
    const size_t count = receivers.size();
    if (count < 2) return false;
    packetPassage passage;
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count) {
            // Each claimant gets the packet whole: a copy carries no event text by itself, and
            // a telephone event's key would reach the last claimant only.
            auto copy = copyOf(*packet);
            copy->setEventText(packet->getEventText());
            receivers.at(i)->in(std::move(copy), true);
        } else {
            receivers.at(i)->in(std::move(packet), true);
        }
        receivers.done(i);
    }
    return true;
}

void protocol::forEachUpper(const std::function<void(protocol&)>& action) {
    receiverFrame receivers;
    {
        localLockGuard hold(upperLock);
        for (auto& [key, upper] : uppers) receivers.take(upper);
    }
    for (size_t i = 0; i < receivers.size(); ++i) {
        action(*receivers.at(i));
        receivers.done(i);
    }
}

std::unique_ptr<msg> protocol::keepPacket(msg& packet) {
    if (processedPacket && processedPacket->get() == &packet) {
        std::unique_ptr<msg> kept = std::move(*processedPacket);
        kept->standInForCopy();
        return kept;
    }
    return copyOf(packet);
}

// Every step of a layer's own part of the climb in one piece of code: it runs for each layer of
// every packet.
[[gnu::flatten]] int protocol::up(msg& packet) {
    housekeeping();
    countUp(packet);
    return passthrough ? 1 : sendUp(packet);
}

[[gnu::flatten]] int protocol::down(protocol* sender, std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packetPassage passage;
    housekeeping();
    if (logs(7)) {
        int length = packet->getLength(-1);
        log(7, "%s: data out len = %d", "protocol::down", length);
        if (length > 0) logHex(9, packet->getData(-1), length, 0, 0);
    }
    // Each layer books a packet once, as it sends it down: a sender above is booked here; a
    // packet sent into this layer by nobody (or by the layer itself) is booked when it leaves,
    // by the lower layer's down that names this one, by the binder it goes through, or by the
    // layer itself when it sends by its own means (countsOwnSends). Only a layer with nothing
    // below it books such a packet as it enters.
    const bool fromAbove = sender && sender != this;
    if (passthrough && lower) {
        if (fromAbove) sender->countDown(*packet);
        return lower->down(this, std::move(packet));
    }
    if (protocol* binder = packet->getBinder()) {
        log(7, "%s: packet has binder! %s", "protocol::down", binder->tag.c_str());
        packet->setBinder(nullptr);
        // The binder books the packet on its sender: on this layer when nobody sent it in.
        return binder->down(fromAbove ? sender : this, std::move(packet));
    }
    if (fromAbove)
        sender->countDown(*packet);
    else if (!lower && !countsOwnSends)
        countDown(*packet);
    return sendDown(std::move(packet));
}

void protocol::housekeeping() {
    // One reading of the clock serves both tasks, and the layers of one passage.
    int64_t now;
    if (passage.depth == 0) {
        now = int64_t(time(nullptr));
    } else {
        if (!passage.secondValid || passage.secondUses >= passageClock::maxReuse) {
            passage.seconds = int64_t(time(nullptr));
            passage.secondValid = true;
            passage.secondUses = 0;
        }
        ++passage.secondUses;
        now = passage.seconds;
    }
    trimIfDue(now);
    reportIfDue(now);
}

void protocol::trimIfDue(int64_t now) {
    int64_t due = nextTrimTime.load(std::memory_order_relaxed);
    if (now > due && nextTrimTime.compare_exchange_strong(due, now + 5)) vq::trimWorkingSet();
}

void protocol::reportIfDue(int64_t now) {
    int64_t due = nextReportTime.load(std::memory_order_relaxed);
    if (now > due && nextReportTime.compare_exchange_strong(due, now + 5)) reportAllStats();
}

void protocol::trimWorkingSet() {
    trimIfDue(int64_t(time(nullptr)));
}

void protocol::reportStatsIfDue() {
    reportIfDue(int64_t(time(nullptr)));
}

} // namespace vq
