#pragma once
// Services that reach the operating system and the outside world: running a command with its
// output captured, the serial-port list, the profile folder, time, sleeping, the last socket
// error, named shared memory, e-mail over SMTP and a few small audio and checksum helpers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vq {

// Runs a command line (split into words at blanks; double quotes group words; the program is
// looked up on PATH) with standard output and standard error captured. Returns everything the
// command and its children wrote until they closed the output; empty when it cannot start.
// Standard input is inherited. The exit status is not collected.
std::string runProcessCaptured(const std::string& commandLine);
// The words of a command line: blanks separate, double quotes group (and are removed).
std::vector<std::string> splitCommandLine(const std::string& line);
// The command text run through "/bin/sh -c", output captured as above.
std::string runShellCommand(const std::string& command);

// Serial ports: the device paths ("/dev/ttyUSB0" ...) of the entries of the tty class folder
// that belong to a device, in ascending order (names compared with their numbers as numbers).
// Legacy 8250 ports that the kernel knows without hardware (type 0) are left out.
std::vector<std::string> listSerialPorts();
// One entry of the tty class folder as the list reads it: its name, whether a device stands
// behind it, the text of its "type" file (read for "ttyS" entries) and whether the device folder
// holds a character device of that name.
struct serialClassEntry {
    std::string name;
    bool hasDevice = false;
    std::string type;
    bool characterDevice = false;
};
// The list's choice and order for the entries read: the device paths under deviceFolder.
std::vector<std::string> serialPortsOf(const std::vector<serialClassEntry>& entries, const std::string& deviceFolder);
// The order of the list: names compared with their runs of digits as numbers.
bool serialPortOrder(const std::string& a, const std::string& b);
// Points the serial list at other folders (tests); empty texts restore /sys/class/tty and /dev.
void setSerialPortFolders(const std::string& classFolder, const std::string& deviceFolder);

// The user's profile folder (the home folder of the account).
std::string getUserProfileFolder();
// Seconds since 1 January 1970, UTC.
int64_t currentTimeSeconds();
// The 32-bit millisecond tick (wraps after about 49.7 days).
uint32_t currentTickMs();
void sleepMs(uint32_t ms);
// The calling thread's last socket error (errno); two identical functions.
int lastSocketError();
int lastSocketErrorCode();

// One mapping of named shared memory. The view and the mapping are released by
// unmapSharedMemory / closeSharedMemory, or at the latest when the record goes away.
struct SharedMem {
    std::string name;
    void* view = nullptr;
    uint32_t size = 0;
    int mapping = -1;   // descriptor of the shared-memory object
    bool created = false; // this record created the name; it removes the name when closed
    ~SharedMem();
};
// With create: creates (or opens, when it exists already) the named memory of the given size,
// readable and writable by the user only; without: opens the existing one. Then maps size bytes.
std::shared_ptr<SharedMem> openSharedMemory(const std::string& name, uint32_t size, bool create);
void unmapSharedMemory(const std::shared_ptr<SharedMem>& mem);
void closeSharedMemory(const std::shared_ptr<SharedMem>& mem);

// Composes a message and sends it over SMTP with TLS required for the whole transfer and the
// certificate checked. A header field (subject, address or display name) holding CR or LF is
// refused: the result is then false and nothing is sent. True when the transfer succeeded.
bool sendEmail(const std::string& subject, const std::string& fromAddress,
               const std::vector<std::string>& toAddresses, const std::string& serverUrl,
               const std::string& userName, const std::string& secret, const std::string& body,
               const std::string& fromName, const std::vector<std::string>& toNames,
               const std::vector<std::string>& ccAddresses, const std::vector<std::string>& ccNames,
               const std::vector<std::string>& bccAddresses,
               const std::vector<std::string>& bccNames);

// Read position over one composed message (the read callback's state).
struct mailReadState {
    const std::string* message = nullptr;
    size_t position = 0;
};
// The mail transfer's read callback: copies at most size * count bytes from the position on.
size_t readMessageChunk(char* destination, size_t size, size_t count, void* state);

// Keeps the last input of each group so that count samples become about
// count * outputRate / inputRate. The output holds count samples. Returns the number written.
int decimateSamples(const int16_t* input, int16_t* output, int count, int inputRate, int outputRate);
// Resamples 16-bit mono audio with the system's resampling library (bound at run time).
// The output is resized to the samples produced. Returns their number; 0 when the resampler
// cannot be made or when the library or its entry points are missing.
int resampleAudio(int inputRate, int outputRate, std::span<const int16_t> input,
                  std::vector<int16_t>& output);
// CRC-style 32-bit value over nibbles (low four bits of a byte first), no final inversion.
uint32_t nibbleChecksum32(const uint8_t* data, size_t count);

} // namespace vq
