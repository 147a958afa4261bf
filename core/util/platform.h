#pragma once
// Small platform services shared by every subsystem: the millisecond tick, the
// 15-bit pseudo-random generator, unpredictable random bytes and the folders of the user.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vq {

// Milliseconds since an arbitrary start (monotonic clock); wraps like a 32-bit tick.
uint32_t tickCount();
// The same clock with 64 bits, never wrapping.
uint64_t tickCount64();

// Pseudo-random values 0..32767 with the behaviour of the classic C generator; seedable so
// tests can repeat a sequence. Thread-safe.
int rand15();
void srand15(unsigned seed);
// The next `count` values of the same sequence, taken in one step (what as many rand15 calls
// in a row would give when no other thread draws in between).
void rand15Run(int* values, int count);
constexpr int RAND15_MAX = 32767;

// Bytes that a peer must not be able to guess (key material, nonces, ids); from getrandom().
bool randomBytes(void* buffer, size_t count);

// The user's home ($HOME, falling back to the password database).
std::string profileFolder();
// "$HOME/Velotra Quillmar", the program's home folder (not created here).
std::string homeFolder();
// The private temporary folder (mode 0700, owned by the user), created on first use:
// $XDG_RUNTIME_DIR/velotra-quillmar, else ${TMPDIR:-/tmp}/velotra-quillmar-<uid>.
// Empty when no such folder can be made safely.
std::string privateTempFolder();

// Gives heap memory the process no longer uses back to the system (malloc_trim). Nothing under
// AddressSanitizer, whose heap is not the C library's. True.
bool trimWorkingSet();

// Gives the calling thread an alternate signal stack, so that a fault handler still runs when
// the thread has used up its own stack. Nothing when the thread has one already; the stack is
// switched off and released when the thread ends. True when the thread has one.
bool ensureSignalStack();
// Whether the threads the program starts give themselves an alternate signal stack as they
// begin (the crash reporter switches it on; off by default).
void setThreadSignalStacks(bool on);
// Called first on every thread the program starts: ensureSignalStack when switched on.
void prepareThreadSignalStack();

} // namespace vq
