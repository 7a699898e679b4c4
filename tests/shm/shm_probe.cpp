// Test-side look at System V segments for SharedMemoryTest: what the kernel records for a key,
// removal of the test's own segments, and detaching behind the library's back.
#include <jni.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <cstdint>

extern "C" {

// The identifier of the segment of `key`, or -1 when the key has none.
JNIEXPORT jint JNICALL Java_norvek_tests_SharedMemoryTest_segmentId(JNIEnv*, jclass, jint key) {
    return shmget(static_cast<key_t>(key), 0, 0);
}

// A new segment of `key` made by the test itself, with its own permission bits; its identifier,
// or -1 when the key has one already.
JNIEXPORT jint JNICALL Java_norvek_tests_SharedMemoryTest_createSegment(JNIEnv*, jclass, jint key,
                                                                        jint size, jint mode) {
    return shmget(static_cast<key_t>(key), static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | mode);
}

// {permission bits, size in bytes, attachments}, or null when there is no such segment.
JNIEXPORT jlongArray JNICALL Java_norvek_tests_SharedMemoryTest_segmentStat(JNIEnv* env, jclass,
                                                                             jint id) {
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) return nullptr;
    const jlong values[3] = {static_cast<jlong>(ds.shm_perm.mode & 0777),
                             static_cast<jlong>(ds.shm_segsz), static_cast<jlong>(ds.shm_nattch)};
    jlongArray array = env->NewLongArray(3);
    if (array != nullptr) env->SetLongArrayRegion(array, 0, 3, values);
    return array;
}

JNIEXPORT jboolean JNICALL Java_norvek_tests_SharedMemoryTest_removeSegment(JNIEnv*, jclass,
                                                                            jint id) {
    return shmctl(id, IPC_RMID, nullptr) == 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_norvek_tests_SharedMemoryTest_addressOf(JNIEnv* env, jclass,
                                                                     jobject buffer) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(env->GetDirectBufferAddress(buffer)));
}

// Detaches the segment attached at `address` (`size` bytes) and keeps its place: an inaccessible
// mapping takes it over in the same step, so that no other mapping of the process (the JVM's
// threads map and unmap all the time) lands there before attachAt puts the segment back.
JNIEXPORT jboolean JNICALL Java_norvek_tests_SharedMemoryTest_detachAt(JNIEnv*, jclass,
                                                                       jlong address, jlong size) {
    void* at = reinterpret_cast<void*>(static_cast<intptr_t>(address));
    return mmap(at, static_cast<size_t>(size), PROT_NONE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == at
               ? JNI_TRUE
               : JNI_FALSE;
}

// Attaches segment `id` at `address` again, in place of what detachAt left there.
JNIEXPORT jboolean JNICALL Java_norvek_tests_SharedMemoryTest_attachAt(JNIEnv*, jclass, jint id,
                                                                       jlong address) {
    void* wanted = reinterpret_cast<void*>(static_cast<intptr_t>(address));
    return shmat(id, wanted, SHM_REMAP) == wanted ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
