#pragma once
// The serial port under the radio drivers: a device path (a USB serial adapter, a pseudo-terminal)
// opened for exclusive use in raw mode at 115200 baud. One thread reads while others write: the
// file descriptor is shared, each operation waits with poll on its own.
#include "link/radioDevice.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>

namespace vq {

// Receives each trace line a driver produces (the owning interface writes it to its log).
using logCallback = std::function<void(const std::string& text)>;

// Whole seconds of the calendar clock, which the drivers' time-outs and pacing count. Tests
// replace the source; null restores the calendar clock.
using radioSecondsFn = int64_t (*)();
void setRadioClock(radioSecondsFn source);
int64_t radioSeconds();

// The idle time-out of the binary frame readers: the reader gives up when the radio clock has
// passed the time of the last byte by more than the time-out (whole seconds, so one to two
// seconds after the last byte for a time-out of 1), and in any case once that much real time and
// one second more have gone by, so that a clock standing still never keeps a reader waiting.
// A time-out of -1 never expires.
class idleDeadline {
public:
    explicit idleDeadline(int seconds);
    // A byte came.
    void touch();
    bool expired() const;

private:
    int seconds;
    int64_t lastSeconds;
    int64_t lastRealMs;
};

class serialDevice : public radioDevice {
public:
    static constexpr int baudRate = 115200;
    // A read returns after this long with whatever arrived; a write that has not completed
    // after this long fails.
    static constexpr int readTotalMs = 100;
    static constexpr int writeTotalMs = 100;
    // No read waits longer than this, whatever the caller asks.
    static constexpr int readCapMs = 1000;

    explicit serialDevice(std::string portName);
    ~serialDevice() override;
    serialDevice(const serialDevice&) = delete;
    serialDevice& operator=(const serialDevice&) = delete;

    // Opens the port for reading and writing, exclusive, without making it the controlling
    // terminal; raw mode, 115200 baud, receiver on, modem lines ignored; DTR and RTS raised where
    // the device has them; both buffers flushed. False when it cannot be opened or configured.
    bool open();
    // False when the port was not open.
    bool close();
    bool isOpen() const { return fd.load() >= 0; }
    // True when every byte was written within the write time-out.
    bool write(const void* bytes, size_t count);
    // Collects at most size - 1 bytes for up to the read time-out (less when they are all there)
    // and puts a zero byte behind them; the count, 0 when nothing arrived or on failure.
    int read(void* buffer, int size);
    // Waits up to waitMs for the first byte, then takes what is there without waiting further
    // (at most size - 1 bytes, zero byte behind); the count, 0 when nothing arrived.
    int readAvailable(void* buffer, int size, int waitMs);
    // The answer to an identification command: reads until the text holds the marker, until a
    // read brings nothing after something came, or until totalMs have passed; what came.
    static constexpr int answerWaitMs = 500;
    std::string collectAnswer(const std::string& marker, int totalMs = answerWaitMs);

    const std::string& getPortName() const { return portName; }

private:
    const std::string portName;
    std::atomic<int> fd{-1};
    // Held shared by every read and write for as long as it uses the descriptor and exclusively
    // by open and close: a port closed while another thread writes (a layer sending while its
    // interface closes) is closed only after that write, so no operation ever reaches a file
    // that has been given the same descriptor number in the meantime.
    std::shared_mutex fdMutex;
};

} // namespace vq
