#pragma once
// Real agents and real interfaces for the controller's QtTest programs: a free port for an agent,
// the agent settings of a home folder, a quillmar process in a home folder of its own, and veth
// pairs and network namespaces made for one test and removed with it. Header only: tests/common
// holds no test program. The programs using it define VQ_BINARY_DIR (tests/CMakeLists.txt).
//
// Interfaces and namespaces need root; their makers answer false where they cannot be made, and
// the test skips with its own message. Their names (uniqueName) and the addresses of their ends
// in the root namespace (slotAddress) come from the program's slot, so that test programs running
// in parallel never clash.
#include "common/freePort.h"
#include "common/netSlot.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vq::test {

// Runs a shell command line quietly; true when it exited with 0.
inline bool run(const QString& command) {
    return QProcess::execute("sh", {"-c", command + " >/dev/null 2>&1"}) == 0;
}

// The test program's slot, held until it ends: its veth pairs and namespaces are named after it.
inline const netSlot& programSlot() {
    static const netSlot slot;
    return slot;
}

// The prefix followed by the program's slot (prefixes end in a letter; interface names stay
// within 15 bytes).
inline QString uniqueName(const QString& prefix) {
    return prefix + QString::number(programSlot().index());
}

// A host of the program's subnet, for the end of a veth pair in the root namespace:
// slotAddress(1) is "10.231.k.1".
inline QString slotAddress(int host) {
    return QString::fromStdString(programSlot().address(host));
}

// A TCP and UDP port pair that is free now, as an offset from 2105.
inline int freePortOffset() {
    const int port = vq::test::freeLoopbackPort();
    return port > 0 ? port - 2105 : 7000 + int(getpid() % 1000);
}

// True when something accepts TCP connections on the loopback port now.
inline bool listening(int port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    return up;
}

// The agent settings of a HOME: the built-in agent (and a quillmar started with that HOME) listen
// on 2105 + a free offset and probe no serial ports. Answers the port, 0 when the file could not
// be written.
inline int writeAgentSettings(const QString& home) {
    const int offset = freePortOffset();
    QDir().mkpath(home + "/.config/Velotra Quillmar");
    QFile conf(home + "/.config/Velotra Quillmar/agent.conf");
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    const QByteArray text = QString("port_offset = %1\nserial_ports = none\n").arg(offset).toUtf8();
    if (conf.write(text) != text.size()) return 0;
    return 2105 + offset;
}

// One quillmar process in a home folder of its own (with a private runtime folder), on a free
// port; stopped when it goes.
struct agentProcess {
    QTemporaryDir home;
    QProcess process;
    int port = 0;

    agentProcess() = default;
    agentProcess(const agentProcess&) = delete;
    agentProcess& operator=(const agentProcess&) = delete;

    bool start() {
        port = writeAgentSettings(home.path());
        if (port == 0) return false;
        QDir().mkpath(home.path() + "/run");
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
        process.setProcessEnvironment(env);
        process.start(QString(VQ_BINARY_DIR) + "/bin/quillmar", QStringList());
        return process.waitForStarted();
    }
    // "127.0.0.1:<port>"
    QString address() const { return QString("127.0.0.1:%1").arg(port); }
    ~agentProcess() {
        if (process.state() == QProcess::NotRunning) return;
        process.terminate();
        if (!process.waitForFinished(5000)) process.kill();
        process.waitForFinished(5000);
    }
};

// A veth pair: `end` stays in this namespace (where the agent finds it), `peer` is the other end.
// A pair of that name left over from an earlier run is removed first; the pair is removed again
// when the object goes (or by remove()).
class vethPair {
public:
    vethPair(const QString& end, const QString& peer) : end(end), peer(peer) {}
    vethPair(const vethPair&) = delete;
    vethPair& operator=(const vethPair&) = delete;
    ~vethPair() { remove(); }

    bool create() {
        if (!programSlot().held()) return false;
        run("ip link del " + end);
        made = run("ip link add " + end + " type veth peer name " + peer);
        return made;
    }
    // An address with its prefix length ("10.1.2.1/24") on the end.
    bool address(const QString& cidr) { return run("ip addr add " + cidr + " dev " + end); }
    bool up() { return run("ip link set " + end + " up"); }
    bool peerUp() { return run("ip link set " + peer + " up"); }
    // Removing the end removes its peer, wherever it went.
    void remove() {
        if (made) run("ip link del " + end);
        made = false;
    }

    const QString end, peer;

private:
    bool made = false;
};

// A network namespace; one of that name left over from an earlier run is removed first; removed
// again when the object goes (or by remove()).
class netNamespace {
public:
    explicit netNamespace(const QString& name) : name(name) {}
    netNamespace(const netNamespace&) = delete;
    netNamespace& operator=(const netNamespace&) = delete;
    ~netNamespace() { remove(); }

    bool create() {
        if (!programSlot().held()) return false;
        run("ip netns del " + name);
        made = run("ip netns add " + name);
        return made;
    }
    // A command line run inside the namespace.
    bool exec(const QString& command) const { return run("ip netns exec " + name + " " + command); }
    // Moves the interface into the namespace.
    bool take(const QString& interface) const { return run("ip link set " + interface + " netns " + name); }
    void remove() {
        if (made) run("ip netns del " + name);
        made = false;
    }

    const QString name;

private:
    bool made = false;
};

} // namespace vq::test
