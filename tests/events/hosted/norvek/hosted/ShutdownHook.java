package norvek.hosted;

/**
 * For a program that hosts the JVM itself: a shutdown hook that calls back into that program
 * (which registers the native), as a service's cleanup hook that unsubscribes would.
 */
public final class ShutdownHook extends Thread {
    private ShutdownHook() {
        super("norvek-test-shutdown-hook");
    }

    @Override
    public void run() {
        hook();
    }

    private static native void hook();

    public static void install() {
        Runtime.getRuntime().addShutdownHook(new ShutdownHook());
    }
}
