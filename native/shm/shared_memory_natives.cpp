// Natives of SharedMemoryNativeInterface: connect to a segment, wrap it in direct byte buffers,
// release it.
//
// Each native holds sharedMemoryLock() from its first line to its last, so connections, buffer
// requests and releases never overlap. A handle from Java is looked up in the registry before
// anything follows it.
#include <jni.h>

#include <cstdint>
#include <mutex>

#include "log/log.h"
#include "shm/SharedMemory.h"

namespace {

jlong handleFromSegment(const SharedMemory* segment) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(segment));
}

// The object that `handle` names, or null when no live object has that address. A handle whose
// value is no address of this process (above 32 bits on a 32-bit build) names nothing.
SharedMemory* findSegment(jlong handle) {
    auto* candidate = reinterpret_cast<SharedMemory*>(static_cast<intptr_t>(handle));
    if (handleFromSegment(candidate) != handle) return nullptr;
    return doesSharedMemoryInstanceExist(candidate) ? candidate : nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_connectSharedMemoryMacLinux(
    JNIEnv*, jclass, jint key, jint size) {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    SharedMemory* segment = nullptr;
    try {
        segment = new SharedMemory();
    } catch (...) {  // memory exhaustion: no segment rather than a C++ exception in the VM
        return -1;
    }
    if (!segment->attachMemory(key, size)) {
        // A segment that the lookup created stays in the system.
        delete segment;
        return -1;
    }
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: Successfully attached and created a new Shared Memory Instance (%ld)",
                norvek::addressForLog(segment));
    return handleFromSegment(segment);
}

JNIEXPORT jobject JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_retrieveSharedMemoryDirectByteBuffer(
    JNIEnv* env, jclass, jlong handle) {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: retrieveSharedMemoryDirectByteBuffer() called for Shared Memory "
                "Instance (%ld)",
                static_cast<long>(handle));
    SharedMemory* segment = findSegment(handle);
    if (segment == nullptr) return nullptr;
    // A new buffer each time; when the VM cannot make one it returns null with its exception
    // pending, and that goes back to Java as it is.
    return env->NewDirectByteBuffer(segment->getSegmentDataSpace(),
                                    static_cast<jlong>(segment->getCapacity()));
}

JNIEXPORT jboolean JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_releaseSharedMemory(JNIEnv*, jclass,
                                                                                 jlong handle) {
    std::lock_guard<std::recursive_mutex> lock(sharedMemoryLock());
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: releaseSharedMemory() called for Shared Memory Instance (%ld)",
                static_cast<long>(handle));
    SharedMemory* segment = findSegment(handle);
    if (segment == nullptr) return JNI_FALSE;
    // A failed detach leaves the object registered and attached: the release may be tried again.
    if (!segment->releaseMemory()) return JNI_FALSE;
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Successfully detached Shared Memory Address (%ld)",
                norvek::addressForLog(segment->getSegmentDataSpace()));
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Deleting Shared Memory Instance (%ld)",
                static_cast<long>(handle));
    delete segment;
    return JNI_TRUE;
}

}  // extern "C"
