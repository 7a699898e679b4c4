// One call into Java from a thread the VM did not start: attach for the length of a scope, detach
// at its end. The event threads are attached only while they call Java, never between calls.
#pragma once

#include <jni.h>

namespace norvek::events {

class JavaAttachment final {
public:
    // Attaches with null arguments (default version, no name, no group). env() is null when the
    // attachment failed; the thread is detached all the same when the scope ends.
    explicit JavaAttachment(JavaVM* vm) : m_vm(vm) {
        if (m_vm->AttachCurrentThread(reinterpret_cast<void**>(&m_env), nullptr) != JNI_OK) {
            m_env = nullptr;
        }
    }
    ~JavaAttachment() { m_vm->DetachCurrentThread(); }

    JavaAttachment(const JavaAttachment&) = delete;
    JavaAttachment& operator=(const JavaAttachment&) = delete;

    JNIEnv* env() const { return m_env; }

private:
    JavaVM* m_vm;
    JNIEnv* m_env = nullptr;
};

}  // namespace norvek::events
