#include "core/util/platform.h"

#include "core/util/rand15Steps.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <malloc.h>
#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

uint64_t tickCount64()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint32_t tickCount() { return uint32_t(tickCount64()); }

namespace detail {
std::atomic<uint32_t> rand15State{1};
} // namespace detail

int rand15()
{
    int value;
    rand15Steps(&value, 1);
    return value;
}

void rand15Run(int* values, int count)
{
    rand15Steps(values, count);
}

void srand15(unsigned seed)
{
    detail::rand15State.store(seed, std::memory_order_relaxed);
}

bool randomBytes(void* buffer, size_t count)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        ssize_t n = getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

std::string profileFolder()
{
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string homeFolder() { return profileFolder() + "/Velotra Quillmar"; }

namespace {
// Creates the folder when missing and accepts it only when it is a real folder owned by us
// with no access for others.
bool privateFolderOk(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}
} // namespace

std::string privateTempFolder()
{
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
        std::string p = std::string(r) + "/velotra-quillmar";
        if (privateFolderOk(p))
            return p;
    }
    const char* t = std::getenv("TMPDIR");
    std::string base = (t && *t) ? t : "/tmp";
    std::string p = base + "/velotra-quillmar-" + std::to_string(getuid());
    if (privateFolderOk(p))
        return p;
    return std::string();
}

// The sanitizers bring allocators of their own: glibc's trim would walk arenas that are not in
// use (under ThreadSanitizer it reads through a null arena).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VQ_OWN_ALLOCATOR 1
#endif
#endif

bool trimWorkingSet()
{
#if !defined(VQ_OWN_ALLOCATOR)
    malloc_trim(0);
#endif
    return true;
}

namespace {

constexpr size_t signalStackSize = 256 * 1024;
std::atomic<bool> threadSignalStacks{false};

// The alternate signal stack this thread made; switched off (while it is still the thread's)
// and unmapped when the thread ends.
struct threadSignalStack {
    void* memory = nullptr;
    ~threadSignalStack()
    {
        if (!memory)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(memory, signalStackSize);
    }
};
thread_local threadSignalStack ownSignalStack;

} // namespace

bool ensureSignalStack()
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0)
        return false;
    if (!(current.ss_flags & SS_DISABLE))
        return true;
    void* memory = ::mmap(nullptr, signalStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = signalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, signalStackSize);
        return false;
    }
    if (ownSignalStack.memory)
        ::munmap(ownSignalStack.memory, signalStackSize);
    ownSignalStack.memory = memory;
    return true;
}

void setThreadSignalStacks(bool on) { threadSignalStacks.store(on); }

void prepareThreadSignalStack()
{
    if (threadSignalStacks.load())
        ensureSignalStack();
}

} // namespace vq
