package norvek.hosted;

/** The way from the service class into the program that hosts the JVM (which registers it). */
public final class InitialiserHook {
    private InitialiserHook() {}

    /** Runs what the program has the initialiser do: it subscribes, and maybe more. */
    public static native void subscribe();

    /** Counts a call of handleDisplayChangedEvent (display) or of handleUSBHotPlugEvent. */
    public static native void called(boolean display);
}
