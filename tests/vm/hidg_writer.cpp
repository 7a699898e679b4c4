// hidg_writer NODE LENGTH COUNT [STAMPS]: sends COUNT input reports of LENGTH bytes through a HID
// gadget's node (/dev/hidgN) or the IN endpoint's file of a FunctionFS tablet
// (ffs_bench_tablet's FFS_DIR/ep1), as fast as the host takes them; COUNT 0 sends until the writer
// is killed. Report n holds the report ID 7, then n as a 32-bit little-endian number, then zeros.
// With STAMPS, the CLOCK_MONOTONIC time in nanoseconds at which each report was handed to the
// controller is kept and written there at the end (64-bit numbers).
// On /dev/hidgN a write returns once the report is queued, after the previous one has gone. On
// FunctionFS a plain write returns only once the host has taken the report, so there each report
// is submitted as asynchronous I/O and its completion awaited before the next: the same hand-over
// and the same pace as on f_hid.
// After an unplug a write blocks for ever: whoever starts the writer ends it.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr long FUNCTIONFS_MAGIC = 0xa647361;  // f_type of a mounted functionfs instance

int64_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// One report at a time through the kernel's asynchronous I/O (no libaio in the guest).
class AsyncWriter {
public:
    explicit AsyncWriter(int fd) : m_fd(fd) {
        if (syscall(SYS_io_setup, 1, &m_context) != 0) m_context = 0;
    }
    ~AsyncWriter() {
        if (m_context) syscall(SYS_io_destroy, m_context);
    }
    bool ok() const { return m_context != 0; }
    // Waits until the previous report has gone, then submits `data`, which must stay as it is
    // until the next call or finish().
    bool write(const std::vector<unsigned char>& data) {
        if (!finish()) return false;
        m_block = iocb{};
        m_block.aio_lio_opcode = IOCB_CMD_PWRITE;
        m_block.aio_fildes = static_cast<uint32_t>(m_fd);
        m_block.aio_buf = reinterpret_cast<uintptr_t>(data.data());
        m_block.aio_nbytes = data.size();
        iocb* blocks[] = {&m_block};
        if (syscall(SYS_io_submit, m_context, 1, blocks) != 1) return false;
        m_pending = data.size();
        return true;
    }
    bool finish() {
        if (m_pending == 0) return true;
        io_event event{};
        if (syscall(SYS_io_getevents, m_context, 1, 1, &event, nullptr) != 1) return false;
        const bool whole = event.res == static_cast<int64_t>(m_pending);
        m_pending = 0;
        return whole;
    }

private:
    int m_fd;
    aio_context_t m_context = 0;
    iocb m_block{};
    size_t m_pending = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: hidg_writer NODE LENGTH COUNT [STAMPS]\n");
        return 2;
    }
    const int fd = open(argv[1], O_WRONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const size_t length = std::strtoul(argv[2], nullptr, 10);
    const unsigned long count = std::strtoul(argv[3], nullptr, 10);
    if (length < 5) return 2;
    struct statfs fs {};
    const bool functionfs = fstatfs(fd, &fs) == 0 && fs.f_type == FUNCTIONFS_MAGIC;
    AsyncWriter async(fd);
    if (functionfs && !async.ok()) {
        std::perror("io_setup");
        return 1;
    }
    std::vector<int64_t> stamps;
    std::vector<unsigned char> report(length, 0);
    report[0] = 7;
    for (uint32_t n = 0; count == 0 || n < count; n++) {
        // The report under way on FunctionFS is read from `report` until it has gone.
        if (functionfs && !async.finish()) {
            std::perror("write");
            return 1;
        }
        for (int i = 0; i < 4; i++) report[1 + i] = static_cast<unsigned char>(n >> (8 * i));
        const bool sent = functionfs
                              ? async.write(report)
                              : write(fd, report.data(), length) == static_cast<ssize_t>(length);
        if (!sent) {
            std::perror("write");
            return 1;
        }
        if (argc > 4) stamps.push_back(now());
    }
    if (functionfs && !async.finish()) {
        std::perror("write");
        return 1;
    }
    if (argc > 4) {
        FILE* out = std::fopen(argv[4], "wb");
        if (!out ||
            std::fwrite(stamps.data(), sizeof(int64_t), stamps.size(), out) != stamps.size())
            return 1;
        std::fclose(out);
    }
    return 0;
}
