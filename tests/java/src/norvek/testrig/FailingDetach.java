package norvek.testrig;

/**
 * Detaches of System V segments that fail as the kernel fails them (-1, EINVAL) while leaving
 * the segment attached: the rig's shmdt (shmdt_failure.h), which every detach of the library in
 * this JVM passes through.
 */
public final class FailingDetach {
    static {
        System.load(System.getProperty("norvek.testrig.lib"));
    }

    private FailingDetach() {}

    /** From now on every detach of {@code address} fails; 0 ends that. */
    public static native void failAt(long address);

    /** The detaches refused since {@link #failAt} last named an address. */
    public static native int refused();
}
