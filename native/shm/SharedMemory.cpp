// Attaching and detaching System V segments, and the registry of live SharedMemory objects.
#include "shm/SharedMemory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "log/log.h"

namespace {

// `sharedMemorySegments`: every live object once, in order of creation. Its storage is freed
// when the library is unloaded; objects still in it are not destroyed, and their segments stay
// attached until the process ends.
std::vector<SharedMemory*> sharedMemorySegments;

}  // namespace

std::recursive_mutex& sharedMemoryLock() {
    // Never destroyed: a native may still run while the library's statics go away at exit.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

SharedMemory::SharedMemory() {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Constructor Pushing Shared Memory Instance (%ld)",
                norvek::addressForLog(this));
    sharedMemorySegments.push_back(this);
}

// Leaves the segment attached and logs nothing: releaseMemory is the caller's business.
SharedMemory::~SharedMemory() {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    auto it = std::find(sharedMemorySegments.begin(), sharedMemorySegments.end(), this);
    if (it != sharedMemorySegments.end()) sharedMemorySegments.erase(it);
}

bool SharedMemory::attachMemory(int key, int size) {
    m_capacity = size;

    // No IPC_EXCL: an existing segment is used with its own size and permissions, and the
    // lookup fails when it is smaller than `size`.
    m_shm_id = shmget(static_cast<key_t>(key), static_cast<size_t>(size),
                      IPC_CREAT | SHARED_MEMORY_CREATE_PERMISSIONS);
    if (m_shm_id < 0) return false;
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: shmget was successful for key (%d).  Shared Memory ID Created (%d)",
                key, m_shm_id);

    void* address = shmat(m_shm_id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) return false;
    m_segment_data_space = address;
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: shmat was successful Shared Memory Address (%ld)",
                norvek::addressForLog(m_segment_data_space));
    return true;
}

bool SharedMemory::releaseMemory() {
    const int result = shmdt(m_segment_data_space);
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: shmdt returned (%d)", result);
    return result == 0;
}

bool doesSharedMemoryInstanceExist(SharedMemory* candidate) {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    for (SharedMemory* segment : sharedMemorySegments) {
        if (segment == candidate) {
            norvek::log(LOG_DEBUG, "SHAREDMEMORY: Shared Memory Instance (%ld) found.",
                        norvek::addressForLog(candidate));
            return true;
        }
    }
    return false;
}
