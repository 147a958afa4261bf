#pragma once
// A radio device on a pseudo-terminal, for the driver tests and for trying the agent by hand.
// The simulator holds the master side; the driver opens the slave path like any serial port.
// Reports are written as a device writes them (text and CR LF), and, when asked, cut into
// pieces that reach the driver in separate reads, with unrelated lines ("noise") between them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vq::sim {

class ptySimulator {
public:
    struct options {
        bool split = true;        // write each report in two or three pieces
        int splitDelayMs = 20;    // pause between the pieces (shorter than the drivers' read time-out)
        bool noise = true;        // put unrelated lines between reports now and then
        unsigned seed = 1;
    };

    explicit ptySimulator(options settings);
    virtual ~ptySimulator();
    ptySimulator(const ptySimulator&) = delete;
    ptySimulator& operator=(const ptySimulator&) = delete;

    // Opens the pseudo-terminal and starts serving it; false when it cannot be made.
    bool start();
    // Stops serving; the path goes away with the master.
    void stop();
    // The device path the driver opens.
    const std::string& path() const { return slavePath; }

    // Every command the driver wrote, in order, without its CR LF (data commands with their data).
    std::vector<std::string> commands();
    void clearCommands();
    // Waits until a command equal to the text has arrived; true when it did.
    bool waitCommand(const std::string& command, int timeoutMs = 5000);
    // Waits until the number of commands equal to the text reaches count.
    bool waitCommandCount(const std::string& command, size_t count, int timeoutMs = 5000);
    size_t countCommand(const std::string& command);

    // Writes one report with its CR LF (split and with noise as the options say).
    void report(const std::string& text);
    // Writes bytes exactly as given, in one piece.
    void writeRaw(const std::string& bytes);
    void setOptions(options settings);
    options currentOptions();

protected:
    // Takes the commands that are complete at the front of the input; leaves the rest.
    virtual void consume(std::string& input) = 0;
    // An unrelated line such a device may write.
    virtual std::string noiseLine() = 0;
    // Records a command (the subclasses call it for everything they take).
    void noteCommand(const std::string& command);

private:
    void serve();
    void writeAll(const std::string& bytes);

    options settings;   // under writeMutex
    std::mt19937 random;   // under writeMutex
    int master = -1;
    int slaveHold = -1;   // keeps the slave side alive between the driver's opens
    std::string slavePath;
    std::atomic<bool> stopping{false};
    std::thread server;
    std::mutex writeMutex;
    std::mutex commandMutex;
    std::condition_variable commandArrived;
    std::vector<std::string> received;   // under commandMutex
};

} // namespace vq::sim
