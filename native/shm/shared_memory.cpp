// Attaching and detaching System V segments, and the registry of live SharedMemory objects.
#include "shm/shared_memory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "log/log.h"

namespace norvek {
// Objects still in it when the library is unloaded are not destroyed, and their segments stay
// attached until the process ends.
HandleRegistry<SharedMemory> sharedMemorySegments(HighBits::NameNothing);
}  // namespace norvek

// Withdrawn until the connection that makes it has attached it (and admits it).
SharedMemory::SharedMemory() {
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Constructor Pushing Shared Memory Instance (%ld)",
                norvek::addressForLog(this));
    norvek::sharedMemorySegments.enter(this, nullptr, norvek::Entry::Withdrawn);
}

// Leaves the segment attached and logs nothing: releaseMemory is the caller's business.
SharedMemory::~SharedMemory() { norvek::sharedMemorySegments.leave(this); }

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

void logSharedMemoryInstanceFound(const SharedMemory* segment) {
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Shared Memory Instance (%ld) found.",
                norvek::addressForLog(segment));
}

bool doesSharedMemoryInstanceExist(SharedMemory* candidate) {
    if (!norvek::sharedMemorySegments.contains(candidate)) return false;
    logSharedMemoryInstanceFound(candidate);
    return true;
}
