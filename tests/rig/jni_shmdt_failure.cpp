// Java access to the refused detaches: norvek.testrig.FailingDetach.
#include <jni.h>

#include <cstdint>

#include "shmdt_failure.h"

extern "C" {

JNIEXPORT void JNICALL Java_norvek_testrig_FailingDetach_failAt(JNIEnv*, jclass, jlong address) {
    norvek::testing::fail_shmdt_at(reinterpret_cast<const void*>(static_cast<intptr_t>(address)));
}

JNIEXPORT jint JNICALL Java_norvek_testrig_FailingDetach_refused(JNIEnv*, jclass) {
    return norvek::testing::refused_shmdt_calls();
}

}  // extern "C"
