// The V4L2 capture system: /dev/video* nodes through their ioctls (no format emulation, so the
// capture object's format order decides), three mmap buffers and a capture thread that waits
// with poll.
#include "mediatools/videoCaptureDevice.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace vq {

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// The capture nodes, in name order (video2 before video10), with their card names.
std::vector<std::pair<std::string, std::string>> captureNodes() {
    std::vector<std::string> paths;
    if (DIR* d = opendir("/dev")) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, "video", 5) == 0) paths.push_back(std::string("/dev/") + e->d_name);
        closedir(d);
    }
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<std::pair<std::string, std::string>> nodes;
    for (const std::string& p : paths) {
        if (nodes.size() == 10) break;
        int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
                std::string card(reinterpret_cast<const char*>(cap.card),
                                 strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
                nodes.emplace_back(p, card);
            }
        }
        ::close(fd);
    }
    return nodes;
}

class v4l2Device : public videoCaptureDevice {
public:
    explicit v4l2Device(int fd) : fd(fd) {}
    ~v4l2Device() override {
        stop();
        ::close(fd);
    }

    bool setFormat(uint32_t pixelFormat, int width, int height) override {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = uint32_t(width);
        f.fmt.pix.height = uint32_t(height);
        f.fmt.pix.pixelformat = pixelFormat;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd, VIDIOC_S_FMT, &f) != 0) return false;
        return f.fmt.pix.pixelformat == pixelFormat && int(f.fmt.pix.width) == width &&
               int(f.fmt.pix.height) == height;
    }

    bool getFormat(videoFormat& format) override {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_G_FMT, &f) != 0) return false;
        format.width = int(f.fmt.pix.width);
        format.height = int(f.fmt.pix.height);
        format.pixelFormat = f.fmt.pix.pixelformat;
        return true;
    }

    bool setFrameRate(unsigned framesPerSecond) override {
        if (framesPerSecond == 0) return false;
        v4l2_streamparm p{};
        p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        p.parm.capture.timeperframe.numerator = 1;
        p.parm.capture.timeperframe.denominator = framesPerSecond;
        return xioctl(fd, VIDIOC_S_PARM, &p) == 0;
    }

    bool start(frameHandler h) override {
        stop();
        v4l2_requestbuffers req{};
        req.count = 3;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return false;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return releaseBuffers(), false;
            void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
            if (m == MAP_FAILED) return releaseBuffers(), false;
            buffers.push_back({static_cast<uint8_t*>(m), b.length});
            if (xioctl(fd, VIDIOC_QBUF, &b) != 0) return releaseBuffers(), false;
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_STREAMON, &type) != 0) return releaseBuffers(), false;
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            xioctl(fd, VIDIOC_STREAMOFF, &type);
            return releaseBuffers(), false;
        }
        handler = std::move(h);
        thread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override {
        if (thread.joinable()) {
            uint64_t one = 1;
            (void)!write(wake, &one, sizeof one);
            thread.join();
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd, VIDIOC_STREAMOFF, &type);
        }
        if (wake >= 0) ::close(wake), wake = -1;
        releaseBuffers();
        handler = nullptr;
    }

private:
    struct mapped {
        uint8_t* start;
        size_t length;
    };

    void releaseBuffers() {
        for (const mapped& m : buffers) munmap(m.start, m.length);
        if (!buffers.empty()) {
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            xioctl(fd, VIDIOC_REQBUFS, &req);
        }
        buffers.clear();
    }

    void loop() {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            int r = poll(fds, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (fds[1].revents & POLLIN)) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd, VIDIOC_DQBUF, &b) != 0) {
                if (errno == EAGAIN) continue;
                return;
            }
            if (b.index < buffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR)) {
                size_t used = std::min<size_t>(b.bytesused, buffers[b.index].length);
                handler(buffers[b.index].start, used);
            }
            if (xioctl(fd, VIDIOC_QBUF, &b) != 0) return;
        }
    }

    int fd;
    int wake = -1;
    std::vector<mapped> buffers;
    frameHandler handler;
    std::thread thread;
};

class v4l2System : public videoCaptureSystem {
public:
    std::vector<std::string> driverNames() override {
        std::vector<std::string> names;
        for (auto& n : captureNodes()) names.push_back(n.second);
        return names;
    }
    std::unique_ptr<videoCaptureDevice> open(int index) override {
        auto nodes = captureNodes();
        if (index < 0 || size_t(index) >= nodes.size()) return nullptr;
        int fd = ::open(nodes[size_t(index)].first.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<v4l2Device>(fd);
    }
};

std::mutex systemLock;
std::shared_ptr<videoCaptureSystem>& systemSlot() {
    static std::shared_ptr<videoCaptureSystem> slot;
    return slot;
}

} // namespace

std::shared_ptr<videoCaptureSystem> currentVideoCaptureSystem() {
    std::lock_guard g(systemLock);
    auto& s = systemSlot();
    if (!s) s = std::make_shared<v4l2System>();
    return s;
}

void setVideoCaptureSystem(std::shared_ptr<videoCaptureSystem> system) {
    std::lock_guard g(systemLock);
    systemSlot() = std::move(system);
}

} // namespace vq
