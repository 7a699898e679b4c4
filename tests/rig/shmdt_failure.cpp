#include "shmdt_failure.h"

#include <dlfcn.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>

namespace norvek::testing {
namespace {

std::atomic<const void*> failing{nullptr};
std::atomic<int> refused{0};

using ShmdtFn = int (*)(const void*);

}  // namespace

void fail_shmdt_at(const void* address) {
    if (address != nullptr) refused = 0;
    failing = address;
}

int refused_shmdt_calls() { return refused; }

}  // namespace norvek::testing

extern "C" __attribute__((visibility("default"))) int shmdt(const void* address) {
    using namespace norvek::testing;
    if (address != nullptr && address == failing.load()) {
        ++refused;
        errno = EINVAL;
        return -1;
    }
    static const auto real = reinterpret_cast<ShmdtFn>(dlsym(RTLD_NEXT, "shmdt"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(address);
}
