// Copying Java strings into native text, safely for null references and a VM out of memory.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

namespace norvek {

// The string's characters in modified UTF-8, released back to the VM at once; nothing for a
// null reference or when the VM cannot hand the characters out.
inline std::optional<std::string> copyJavaString(JNIEnv* env, jstring text) {
    if (text == nullptr) return std::nullopt;
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) return std::nullopt;
    std::string copy(chars);
    env->ReleaseStringUTFChars(text, chars);
    return copy;
}

}  // namespace norvek
