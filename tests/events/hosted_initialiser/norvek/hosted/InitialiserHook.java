package norvek.hosted;

/** The way from a static initialiser into the program that hosts the JVM (which registers it). */
public final class InitialiserHook {
    private InitialiserHook() {}

    /** Subscribes to notification, as NativeUSB.subscribeUSBChangeEvents would. */
    public static native void subscribe();
}
