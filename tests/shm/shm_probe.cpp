// Test-side look at System V segments for SharedMemoryTest: what the kernel records for a key,
// and removal of the test's own segments.
#include <jni.h>
#include <sys/ipc.h>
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

}  // extern "C"
