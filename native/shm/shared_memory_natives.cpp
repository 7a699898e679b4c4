// Natives of SharedMemoryNativeInterface: connect to a segment, wrap it in direct byte buffers,
// release it.
//
// They may run at the same time on any threads: a handle from Java is looked up in the registry
// before anything follows it, a buffer request holds a lease on the object while it reads it,
// and a release withdraws the object first, so that it waits for those requests.
#include <jni.h>

#include "log/log.h"
#include "shm/shared_memory.h"

using norvek::sharedMemorySegments;

extern "C" {

JNIEXPORT jlong JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_connectSharedMemoryMacLinux(
    JNIEnv*, jclass, jint key, jint size) {
    // shmget takes the size unsigned: -1 would ask for the largest segment there is.
    if (size < 0) {
        norvek::log(LOG_DEBUG, "SHAREDMEMORY: Refusing the negative size (%d) for key (%d)", size,
                    key);
        return -1;
    }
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
    norvek::log(
        LOG_DEBUG,
        "SHAREDMEMORY: Successfully attached and created a new Shared Memory Instance (%ld)",
        norvek::addressForLog(segment));
    sharedMemorySegments.admit(segment);
    return norvek::handleFromAddress(segment);
}

JNIEXPORT jobject JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_retrieveSharedMemoryDirectByteBuffer(
    JNIEnv* env, jclass, jlong handle) {
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: retrieveSharedMemoryDirectByteBuffer() called for Shared Memory "
                "Instance (%ld)",
                static_cast<long>(handle));
    auto segment = sharedMemorySegments.lease(handle);
    if (!segment) return nullptr;
    logSharedMemoryInstanceFound(&*segment);
    // A new buffer each time; when the VM cannot make one it returns null with its exception
    // pending, and that goes back to Java as it is.
    return env->NewDirectByteBuffer(segment->getSegmentDataSpace(),
                                    static_cast<jlong>(segment->getCapacity()));
}

JNIEXPORT jboolean JNICALL
Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_releaseSharedMemory(JNIEnv*, jclass,
                                                                                 jlong handle) {
    norvek::log(LOG_DEBUG,
                "SHAREDMEMORY: releaseSharedMemory() called for Shared Memory Instance (%ld)",
                static_cast<long>(handle));
    // Withdrawn, so that no buffer request starts on it while it is detached; a second release
    // running at the same time finds nothing.
    SharedMemory* segment = sharedMemorySegments.withdraw(handle);
    if (segment == nullptr) return JNI_FALSE;
    logSharedMemoryInstanceFound(segment);
    // A failed detach leaves the object registered and attached: the release may be tried again.
    if (!segment->releaseMemory()) {
        sharedMemorySegments.admit(segment);
        return JNI_FALSE;
    }
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Successfully detached Shared Memory Address (%ld)",
                norvek::addressForLog(segment->getSegmentDataSpace()));
    norvek::log(LOG_DEBUG, "SHAREDMEMORY: Deleting Shared Memory Instance (%ld)",
                static_cast<long>(handle));
    delete segment;
    return JNI_TRUE;
}

}  // extern "C"
