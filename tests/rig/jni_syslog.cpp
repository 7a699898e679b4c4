// Java access to the captured log: norvek.testrig.SysLog.
#include <jni.h>

#include "syslog_capture.h"

namespace {

// Gives null with the Java exception still pending when the class lookup or an allocation fails;
// the caller hands that null on and the exception surfaces in Java. No captured texts give an
// array of length 0, not null.
jobjectArray toJavaStrings(JNIEnv* env, const std::vector<std::string>& texts) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr) return nullptr;
    jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    if (array == nullptr) return nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
        jstring s = env->NewStringUTF(texts[i].c_str());
        if (s == nullptr) return nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
        // Dropped inside the loop, so a long log does not pile up one local reference per line
        // until the native returns.
        env->DeleteLocalRef(s);
    }
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_norvek_testrig_SysLog_lines(JNIEnv* env, jclass) {
    return toJavaStrings(env, norvek::testing::captured_texts());
}

JNIEXPORT jintArray JNICALL Java_norvek_testrig_SysLog_priorities(JNIEnv* env, jclass) {
    // One snapshot supplies both the array's length and its values, so a line logged in the
    // meantime cannot make the region longer than the array.
    auto lines = norvek::testing::captured_log();
    jintArray array = env->NewIntArray(static_cast<jsize>(lines.size()));
    if (array == nullptr) return nullptr;
    std::vector<jint> values;
    for (const auto& l : lines) values.push_back(l.priority);
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
    return array;
}

JNIEXPORT void JNICALL Java_norvek_testrig_SysLog_clear(JNIEnv*, jclass) {
    norvek::testing::clear_captured_log();
}

JNIEXPORT jboolean JNICALL Java_norvek_testrig_SysLog_isOpen(JNIEnv*, jclass) {
    // The comparison keeps the result to the two values that JNI defines for a jboolean.
    return norvek::testing::log_state().open ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_norvek_testrig_SysLog_ident(JNIEnv* env, jclass) {
    return env->NewStringUTF(norvek::testing::log_state().ident.c_str());
}

JNIEXPORT jint JNICALL Java_norvek_testrig_SysLog_option(JNIEnv*, jclass) {
    return norvek::testing::log_state().option;
}

}  // extern "C"
