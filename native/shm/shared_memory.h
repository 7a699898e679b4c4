// SharedMemory: one attachment of a System V shared-memory segment, handed to Java as direct
// byte buffers, and the registry `sharedMemorySegments` of live objects.
//
// A segment handle is the address of a SharedMemory, widened to a Java long with its sign; -1
// names no object, nor does a value with bits beyond the pointer's width. The library attaches
// and detaches segments but never removes one: a segment lives on after its release until its
// creator or an administrator removes it.
//
// Threads. The natives of SharedMemoryNativeInterface may run at the same time on different
// threads (common/handle_registry.h has the rules). A new object is registered withdrawn: no
// other native can use it until its connection has attached it. A buffer request leases the
// object; a release withdraws it, which waits for the buffer requests still running on it.
#pragma once

#include "common/handle_registry.h"

class SharedMemory final {
public:
    SharedMemory();
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Looks the segment of `key` up (creating it, owner-only, when the key has none) and
    // attaches it. False when either step fails; m_capacity is `size` in any case.
    bool attachMemory(int key, int size);
    // Detaches the segment; true when the detach succeeded.
    bool releaseMemory();

    int getCapacity() const { return m_capacity; }
    void* getSegmentDataSpace() const { return m_segment_data_space; }

private:
    int m_shm_id = 0;                      // identifier from shmget; 0 until attached
    int m_capacity = 0;                    // size asked for; the capacity of every buffer
    void* m_segment_data_space = nullptr;  // where the segment is attached; null until then
};

// Permission bits of a segment that the library creates: read and write for the owner only.
// An existing segment keeps its own permissions and size.
constexpr int SHARED_MEMORY_CREATE_PERMISSIONS = 0600;

namespace norvek {
// `sharedMemorySegments`: every live object once.
extern HandleRegistry<SharedMemory> sharedMemorySegments;
}  // namespace norvek

// True when `candidate` is a live SharedMemory (logging that it was found). The candidate is
// only compared with the registered addresses, never followed.
bool doesSharedMemoryInstanceExist(SharedMemory* candidate);
// The line of a found segment, for natives that find it by a lease or a withdrawal.
void logSharedMemoryInstanceFound(const SharedMemory* segment);
