#pragma once
// Worker threads of a layer that the layer waits for before it goes: each worker runs one piece
// of work; finished workers are joined when the next one starts, the others by joinAll (which
// the owning layer calls from close and from its destructor).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vq {

class workerSet {
public:
    workerSet() = default;
    workerSet(const workerSet&) = delete;
    workerSet& operator=(const workerSet&) = delete;
    ~workerSet() { joinAll(); }

    void start(std::function<void()> work) {
        std::vector<worker> finished;
        std::lock_guard g(lock);
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({std::thread([work = std::move(work), done] {
                               work();
                               done->store(true);
                           }),
                           done});
        for (worker& w : finished) w.thread.join();
    }

    // Returns once every worker started so far has ended. Not for a worker's own thread.
    void joinAll() {
        std::vector<worker> taken;
        {
            std::lock_guard g(lock);
            taken.swap(workers);
        }
        for (worker& w : taken)
            if (w.thread.joinable()) w.thread.join();
    }

private:
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock;
    std::vector<worker> workers;
};

} // namespace vq
