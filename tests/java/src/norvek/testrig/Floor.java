package norvek.testrig;

/** Reference points for benchmarks: bare natives and a bare libusb transfer loop. */
public final class Floor {
    static {
        System.load(System.getProperty("norvek.testrig.lib"));
    }

    private Floor() {}

    /** A native shaped like the polling native on an empty queue. */
    public static native byte[] emptyPoll(long handle);

    /** A native shaped like the polling native returning an 8-byte report. */
    public static native byte[] reportPoll(long handle);

    /** Nanoseconds a plain libusb loop takes to receive {@code count} reports, or -1. */
    public static native long bareInterruptLoop(int bus, int address, int count, int length);
}
