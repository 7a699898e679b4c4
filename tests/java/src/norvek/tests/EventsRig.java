package norvek.tests;

import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;
import marbeloquint.orvo.DeviceDiscoveryService;

/**
 * What the event notification tests share: the udev database directory of the umockdev testbed
 * (UMOCKDEV_DIR, a fresh directory per test program), the threads of this process, the size of
 * the Xvfb screen (DISPLAY), and a listener that records when the Java methods are called.
 */
final class EventsRig {
    /**
     * Skips the calling test where the build's emulator is known to lack what it needs: the
     * property norvek.emulator.limits (comma separated, set by the build of another architecture
     * run under qemu-user) names the limit.
     */
    static void assumeEmulatorHas(String limit, String reason) {
        List<String> limits = List.of(System.getProperty("norvek.emulator.limits", "").split(","));
        assumeFalse(limits.contains(limit),
                "skipped under the emulator: " + reason);
    }

    /** The emulator delivers the real-time signals of the directory watches without si_fd. */
    static void assumeSignalsCarryTheirFd() {
        assumeEmulatorHas("si_fd", "it loses si_fd of real-time signals, so the library cannot "
                + "tell which watched directory changed");
    }

    /** The first real-time signal that glibc leaves to applications. */
    static final int SIGRTMIN = 34;
    static final String ENTERED = "NORVEK: startDisplayChangedEventThread(): Entered.\n";
    static final String CALL_BACK_CREATED =
            "NORVEK: startDisplayChangedEventThread(): call back created.\n";
    static final String NO_DISPLAY = "NORVEK: startDisplayChangedEventThread(): no display, "
            + "display change notification is off.\n";

    private EventsRig() {}

    static Path testbed() {
        String dir = System.getenv("UMOCKDEV_DIR");
        if (dir == null) throw new IllegalStateException("UMOCKDEV_DIR is not set");
        return Paths.get(dir);
    }

    /** $UMOCKDEV_DIR/dev/.udev/db, the watched directory as the library sees it under umockdev. */
    static Path udevDb() {
        return testbed().resolve("dev/.udev/db");
    }

    static Path createUdevDb() {
        try {
            return Files.createDirectories(udevDb());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static void touch(String name) {
        try {
            Files.write(udevDb().resolve(name), new byte[0]);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    static void remove(String name) {
        try {
            Files.deleteIfExists(udevDb().resolve(name));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The descriptors of this process that name the watched directory. */
    static List<Integer> descriptorsOfUdevDb() {
        return descriptorsOf(udevDb());
    }

    /** The descriptors of this process that name {@code dir}. */
    static List<Integer> descriptorsOf(Path dir) {
        List<Integer> fds = new ArrayList<>();
        Path target = dir.toAbsolutePath().normalize();
        try (Stream<Path> s = Files.list(Paths.get("/proc/self/fd"))) {
            for (Path p : (Iterable<Path>) s::iterator) {
                try {
                    if (Paths.get(Files.readSymbolicLink(p).toString()).normalize().equals(target)) {
                        fds.add(Integer.parseInt(p.getFileName().toString()));
                    }
                } catch (IOException ignored) {
                    // closed in the meantime
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return fds;
    }

    /** CPU time (user and system) a thread of this process has used, in nanoseconds. */
    static long threadCpuNanos(int tid) throws IOException {
        Path task = Paths.get("/proc/self/task/" + tid);
        Path schedstat = task.resolve("schedstat");
        if (Files.exists(schedstat)) {
            return Long.parseLong(Files.readString(schedstat).trim().split("\\s+")[0]);
        }
        return ticksToNanos(Files.readString(task.resolve("stat")));
    }

    /** CPU time (user and system) the whole process has used, in nanoseconds. */
    static long processCpuNanos() throws IOException {
        return ticksToNanos(Files.readString(Paths.get("/proc/self/stat")));
    }

    private static long ticksToNanos(String stat) {
        // Fields after the parenthesised name: utime and stime are fields 14 and 15 (1-based).
        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        long ticks = Long.parseLong(f[11]) + Long.parseLong(f[12]);
        return ticks * 10_000_000L;  // USER_HZ is 100 on Linux
    }

    /** Sets the size of the Xvfb screen of DISPLAY. */
    static void screenSize(int width, int height) throws IOException, InterruptedException {
        xrandr("--fb", width + "x" + height);
    }

    /**
     * Starts an Xvfb server on DISPLAY (which must be free: see with_xvfb.sh --private), with
     * the start-up size and the one-time xrandr set-up of with_xvfb.sh, and waits until it
     * answers.
     */
    static Process startXvfb() throws IOException, InterruptedException {
        String display = System.getenv("DISPLAY");
        ProcessBuilder pb = new ProcessBuilder("Xvfb", display, "-nolock", "-screen", "0",
                "1280x1024x24", "-nolisten", "tcp", "-noreset");
        pb.environment().remove("LD_PRELOAD");
        pb.redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD);
        Process server = pb.start();
        long end = System.nanoTime() + 10_000_000_000L;
        while (xrandr("-q") != 0) {
            if (!server.isAlive() || System.nanoTime() > end) {
                server.destroyForcibly();
                throw new IOException("Xvfb did not start on " + display);
            }
            Thread.sleep(50);
        }
        xrandr("--output", "screen", "--off");
        return server;
    }

    private static int xrandr(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add("xrandr");
        Collections.addAll(cmd, args);
        ProcessBuilder pb = new ProcessBuilder(cmd);
        pb.environment().remove("LD_PRELOAD");
        pb.redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD);
        Process p = pb.start();
        if (!p.waitFor(10, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            return -1;
        }
        return p.exitValue();
    }

    static boolean waitUntil(BooleanSupplier condition, long millis) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000L;
        while (System.nanoTime() < end) {
            if (condition.getAsBoolean()) return true;
            Thread.sleep(5);
        }
        return condition.getAsBoolean();
    }

    static long count(List<String> lines, String text) {
        return lines.stream().filter(text::equals).count();
    }

    /**
     * Records the times at which handleUSBHotPlugEvent began and ended, on the wall clock (ms) and
     * on the monotonic clock (nanoTime, the clock of the library's hold-off), and
     * optionally keeps each call busy for a while.
     */
    static final class HotPlugRecorder implements DeviceDiscoveryService.Listener {
        final List<Long> starts = Collections.synchronizedList(new ArrayList<>());
        final List<Long> ends = Collections.synchronizedList(new ArrayList<>());
        final List<Long> startNanos = Collections.synchronizedList(new ArrayList<>());
        final List<Long> endNanos = Collections.synchronizedList(new ArrayList<>());
        volatile long busyMillis;
        volatile Runnable duringCall = () -> {};

        @Override
        public void usbHotPlug() {
            startNanos.add(System.nanoTime());
            starts.add(System.currentTimeMillis());
            duringCall.run();
            if (busyMillis > 0) {
                try {
                    Thread.sleep(busyMillis);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            endNanos.add(System.nanoTime());
            ends.add(System.currentTimeMillis());
        }

        int calls() {
            return starts.size();
        }

        static HotPlugRecorder install() {
            DeviceDiscoveryService.resetCounts();
            HotPlugRecorder r = new HotPlugRecorder();
            DeviceDiscoveryService.setListener(r);
            return r;
        }
    }
}
