// The shared-memory natives from many threads at once, natively, so that the sanitizer builds
// check them: connections, and releases of one handle by several threads. The natives that take
// no JNIEnv are called with none; the segment is real and removed at the end.
#include <gtest/gtest.h>
#include <jni.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>


extern "C" {
jlong Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_connectSharedMemoryMacLinux(
    JNIEnv*, jclass, jint key, jint size);
jboolean Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_releaseSharedMemory(
    JNIEnv*, jclass, jlong handle);
}

namespace {

jlong connect(int key, int size) {
    return Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_connectSharedMemoryMacLinux(
        nullptr, nullptr, key, size);
}
bool release(jlong handle) {
    return Java_marbeloquint_orvo_deviceapi_SharedMemoryNativeInterface_releaseSharedMemory(
               nullptr, nullptr, handle) == JNI_TRUE;
}

class SegmentThreads : public ::testing::Test {
protected:
    // A key of this process's own; its segment is removed afterwards.
    const int key = 0x4F000000 | (getpid() & 0xFFFFFF);
    void SetUp() override { ASSERT_EQ(shmget(key, 0, 0), -1) << "key taken"; }
    void TearDown() override {
        const int id = shmget(key, 0, 0);
        if (id != -1) shmctl(id, IPC_RMID, nullptr);
    }
};

// Connections from many threads, then releases from many threads, each handle by four of them
// at once: exactly one release of each succeeds. (No connection runs during the releases, or
// a new segment object could be given a released address, and with it a handle still being
// released.)
TEST_F(SegmentThreads, EachHandleIsReleasedExactlyOnceWhenThreadsRaceForIt) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 16;
    for (int round = 0; round < 30; ++round) {
        std::vector<jlong> handles(kThreads * kPerThread, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) handles[t * kPerThread + i] = connect(key, 4096);
            });
        }
        for (auto& t : threads) t.join();
        threads.clear();
        for (jlong h : handles) ASSERT_NE(h, -1);

        std::vector<std::atomic<int>> successes(handles.size());
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Thread t releases the handles of threads t, t+1, t+2 and t+3.
                for (int k = 0; k < 4; ++k) {
                    const int owner = (t + k) % kThreads;
                    for (int i = 0; i < kPerThread; ++i) {
                        const size_t n = owner * kPerThread + i;
                        if (release(handles[n])) ++successes[n];
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        for (size_t n = 0; n < handles.size(); ++n) ASSERT_EQ(successes[n], 1) << "handle " << n;
    }
    shmid_ds ds{};
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 0u);
}

}  // namespace
