#pragma once
// Helpers of the link tests: a layer that records what climbs to it, and a network namespace
// with veth pairs that the calling thread can enter (capture and injection need root).
#include "common/netSlot.h"
#include "core/protocol.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

inline std::unique_ptr<msg> frameOf(const std::vector<uint8_t>& bytes, protocol* origin = nullptr) {
    auto m = std::make_unique<msg>();
    m->setData(bytes.data(), int(bytes.size()));
    m->setOrigin(origin);
    return m;
}

// Consumes every frame offered to it and keeps a copy of its bytes.
class recordLayer : public protocol {
public:
    recordLayer() : protocol("rec") {}
    std::function<void()> onUp;   // runs on the delivering thread before the frame is kept

    int getIndex(std::string&, msg&) override { return 2; }
    int sendUp(msg& packet) override {
        if (onUp) onUp();
        std::lock_guard g(m);
        const uint8_t* p = packet.getData(-1);
        frames.emplace_back(p, p + packet.getLength(-1));
        changed.notify_all();
        return 2;
    }
    // Waits until a kept frame satisfies the test; true when one does.
    bool waitFor(const std::function<bool(const std::vector<uint8_t>&)>& test, int ms = 5000) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto& f : frames)
                if (test(f)) return true;
            return false;
        });
    }
    bool waitCount(size_t n, int ms = 5000) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
    }
    std::vector<std::vector<uint8_t>> kept() {
        std::lock_guard g(m);
        return frames;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> frames;
};

inline int shell(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A network namespace of its own with veth pairs in it. enter() moves the calling thread into it
// (threads started afterwards inherit it); the destructor moves it back and deletes everything.
// Its name and the subnet of any interface it leaves in the root namespace come from its slot.
class netnsFixture {
    netSlot reserved;   // first: name is made from it

public:
    netnsFixture() : name(reserved.name("vqlink")) {}
    ~netnsFixture() {
        leave();
        if (created) shell("ip netns del " + name + " >/dev/null 2>&1");
    }
    netnsFixture(const netnsFixture&) = delete;
    netnsFixture& operator=(const netnsFixture&) = delete;

    // Why the namespace cannot be used; empty when it can.
    std::string create() {
        if (geteuid() != 0) return "needs root (CAP_NET_ADMIN, CAP_NET_RAW)";
        if (!reserved.held()) return "every test subnet is held by other test programs";
        shell("ip netns del " + name + " >/dev/null 2>&1");
        if (shell("ip netns add " + name + " >/dev/null 2>&1") != 0) return "cannot create a network namespace";
        created = true;
        return std::string();
    }
    // Runs an ip(8) or other command inside the namespace.
    int run(const std::string& command) { return shell("ip netns exec " + name + " " + command); }
    bool addVethPair(const std::string& a, const std::string& b, int mtu) {
        return run("ip link add name " + a + " mtu " + std::to_string(mtu) + " type veth peer name " + b + " mtu " +
                   std::to_string(mtu)) == 0 &&
               run("ip link set " + a + " up") == 0 && run("ip link set " + b + " up") == 0;
    }
    bool enter() {
        original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        return ok;
    }
    void leave() {
        if (original < 0) return;
        setns(original, CLONE_NEWNET);
        ::close(original);
        original = -1;
    }
    const std::string name;
    // A host of the slot's subnet (10.231.k.0/24), for an interface in the root namespace.
    std::string address(int host) const { return reserved.address(host); }
    // A name of the slot for an interface or namespace besides the fixture's own.
    std::string slotName(const std::string& prefix) const { return reserved.name(prefix); }

private:
    bool created = false;
    int original = -1;
};

} // namespace vq::test
