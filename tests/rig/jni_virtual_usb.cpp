// JNI wrapper: written next
