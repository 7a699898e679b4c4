// A file that grows while it lives: for the readers that must not follow it to its end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace norvek::testing {

// Makes the file at `path` grow by 64 MiB a millisecond, up to 1 TiB, while the object lives. It
// grows by truncate: a sparse file, which takes no room on its file system.
class GrowingFile {
public:
    explicit GrowingFile(std::string path) : path_(std::move(path)), thread_([this] {
        for (long long size = 0; !stop_.load() && size < (1LL << 40); size += 64LL << 20) {
            if (truncate(path_.c_str(), size) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }) {}
    ~GrowingFile() {
        stop_.store(true);
        thread_.join();
    }
    GrowingFile(const GrowingFile&) = delete;
    GrowingFile& operator=(const GrowingFile&) = delete;

private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace norvek::testing
