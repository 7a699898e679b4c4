package marbeloquint.orvo.deviceapi;

import java.nio.ByteBuffer;

/** System V shared-memory segments as direct byte buffers, implemented by libNorvek. */
public final class SharedMemoryNativeInterface {
    static {
        System.loadLibrary("Norvek");
    }

    private SharedMemoryNativeInterface() {}

    /** Attaches the segment of {@code key} (creating it when missing); a handle, or -1. */
    public static native long connectSharedMemoryMacLinux(int key, int size);

    /** A new direct buffer over the attached segment, or null for an unknown handle. */
    public static native ByteBuffer retrieveSharedMemoryDirectByteBuffer(long handle);

    /** Detaches the segment and forgets the handle; buffers over it must not be used after. */
    public static native boolean releaseSharedMemory(long handle);
}
