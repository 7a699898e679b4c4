// hidg_writer NODE LENGTH COUNT [STAMPS]: sends COUNT input reports of LENGTH bytes through a HID
// gadget's node (/dev/hidgN), as fast as the host takes them (a write returns once the previous
// report has gone); COUNT 0 sends until the writer is killed. Report n holds the report ID 7,
// then n as a 32-bit little-endian number, then zeros. With STAMPS, the CLOCK_MONOTONIC time in
// nanoseconds at which each write returned (the report handed to the controller) is kept and
// written there at the end (64-bit numbers).
// After an unplug a write blocks for ever: whoever starts the writer ends it.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    std::vector<int64_t> stamps;
    std::vector<unsigned char> report(length, 0);
    report[0] = 7;
    for (uint32_t n = 0; count == 0 || n < count; n++) {
        for (int i = 0; i < 4; i++) report[1 + i] = static_cast<unsigned char>(n >> (8 * i));
        if (write(fd, report.data(), length) != static_cast<ssize_t>(length)) {
            std::perror("write");
            return 1;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (argc > 4) stamps.push_back(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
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
