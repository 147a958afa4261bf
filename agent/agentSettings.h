#pragma once
// The agent's own settings: where it listens, its port offset, its access credentials, whether
// controllers may run shell commands, which serial ports are probed for radio devices and whether the
// interface list offers the virtual media.
// Read from "agent.conf" in the user's settings folder ("~/.config/Velotra Quillmar"), one
// "key = value" per line; a line whose first character other than a blank is '#' is a comment
// (a '#' further on belongs to the value, so a password may hold one).
#include <optional>
#include <string>
#include <vector>

namespace vq {

class server;

struct agentSettings {
    std::string listenAddress = "127.0.0.1";
    int portOffset = 0;
    std::string accessUser;
    std::string accessPassword;
    bool executeEnabled = false;
    // "serial_ports": the device paths probed for radio devices instead of the system's serial
    // ports; "none" probes nothing. Unset: the system's serial ports.
    std::optional<std::vector<std::string>> serialPorts;
    bool virtualMedia = false;

    static std::string defaultFile();
    // Reads the file when it exists (a missing file keeps the defaults). False with a message
    // for a value that cannot be used; a password is only taken from a file that nobody but its
    // owner can read.
    bool load(const std::string& fileName, std::string& error);
    // The same for the file's text (the file name is for the messages; privateFile: nobody but
    // its owner can read it).
    bool read(const std::string& text, const std::string& fileName, bool privateFile, std::string& error);
    // Gives the server everything but the port offset (a constructor argument).
    void applyTo(server& agent) const;
};

} // namespace vq
