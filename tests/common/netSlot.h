#pragma once
// The subnet and the interface and namespace names of one test fixture, reserved across every
// process on this machine. Test programs run side by side (ctest -j, other checkouts' runs at the
// same time): two that put one subnet on interfaces of the root namespace misroute each other's
// packets, and two that make one interface or namespace name delete each other's. Every fixture
// that makes a veth pair or a network namespace takes its names and its root-namespace subnet
// from a netSlot.
//
// Slot k (1 to 250) stands for the subnet 10.231.k.0/24 and for every name that ends in k. It is
// held by an flock on a lock file of its own for as long as the object lives; the kernel lets go
// of the lock when the process ends, however it ends, so a crashed run never blocks a slot. The
// slots are tried in turn from a random start. A name left over from a crashed holder of the same
// slot is nobody's now: the fixture may delete it before making its own.
//
// Header only: tests/common holds no test program.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vq::test {

class netSlot {
public:
    static constexpr int first = 1, last = 250;

    // Takes a free slot, waiting up to a minute while all are held; held() says whether it got one.
    netSlot() : netSlot(randomSlot()) {}
    // The same, trying the slots in turn from this one.
    explicit netSlot(int from) {
        const std::string folder = lockFolder();
        const int count = last - first + 1;
        const unsigned start = unsigned(((from - first) % count + count) % count);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        do {
            for (int i = 0; i < count && k == 0; ++i) {
                const int candidate = first + int((start + unsigned(i)) % unsigned(count));
                const std::string path = folder + "/vq-test-net-" + std::to_string(candidate) + ".lock";
                // O_CLOEXEC: a child (ip, sipp, an agent) must not keep the lock after this process.
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
                if (fd < 0) continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    lock = fd;
                    k = candidate;
                } else {
                    ::close(fd);
                }
            }
            if (k == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (k == 0 && std::chrono::steady_clock::now() < deadline);
    }
    ~netSlot() {
        if (lock >= 0) ::close(lock);
    }
    netSlot(const netSlot&) = delete;
    netSlot& operator=(const netSlot&) = delete;

    bool held() const { return k != 0; }
    // 1 to 250 while held, 0 when not.
    int index() const { return k; }
    // The prefix followed by the slot ("vqns" -> "vqns17"); a prefix ends in a letter, so that
    // "vq1" + "23" never meets "vq12" + "3". Interface names stay within 15 bytes: prefixes of
    // interfaces have at most 12.
    std::string name(const std::string& prefix) const { return prefix + std::to_string(k); }
    // A host of the slot's subnet: address(1) is "10.231.k.1".
    std::string address(int host) const { return "10.231." + std::to_string(k) + "." + std::to_string(host); }

private:
    static int randomSlot() {
        unsigned r = 0;
        if (::getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) r = unsigned(::getpid());
        return first + int(r % unsigned(last - first + 1));
    }
    // Shared by every process of the machine, whoever runs it: /run/lock, else /tmp.
    static std::string lockFolder() {
        struct stat st{};
        if (::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0)
            return "/run/lock";
        return "/tmp";
    }

    int k = 0;
    int lock = -1;
};

} // namespace vq::test
