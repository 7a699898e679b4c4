package norvek.vmtests;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import marbeloquint.orvo.connections.usb.NativeUSB;

/**
 * The guest's benchmark of the polling path (tests/vm/guest/usb_bench.sh), printing figures and
 * asserting nothing.
 * <ul>
 * <li>{@code library COUNT KEY...}: connects the tablets (side by side) and polls each from a
 * thread of its own, as a service does (a pause of 100 microseconds when nothing is queued), until
 * COUNT reports came from each; the System.nanoTime of each report's arrival goes to /tmp/recv-I.
 * <li>{@code stats RUN...}: one line of figures for each run's folder, which holds the run's
 * {@code run} file (how the reports were read, library or bare, the number of tablets, the
 * reports each sent, then the gadgets' label), sent-I (hidg_writer) and recv-I of each tablet,
 * and {@code failed} with the reason where the reader did not end well: reports a second, reports
 * lost, the delay from the gadget's write to the poll (median, 99th percentile), and for the
 * library the ratio of each to the bare loop's last run of the same gadgets and tablets.
 * </ul>
 */
public final class GuestBenchmark {
    /** The bare loop's last figures (rate, median, p99) by the gadgets' label and tablets. */
    private static final Map<String, double[]> BARE = new HashMap<>();

    private GuestBenchmark() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("library")) library(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
        else for (int i = 1; i < args.length; i++) stats(Path.of(args[i]));
    }

    private static void library(int count, String[] keys) throws Exception {
        NativeUSB.subscribeUSBChangeEvents();
        // Each connect takes a second or more; side by side they take it once.
        long[] handles = new long[keys.length];
        boolean[] connected = new boolean[keys.length];
        List<Thread> connects = new ArrayList<>();
        for (int i = 0; i < keys.length; i++) {
            final int d = i;
            handles[d] = NativeUSB.createNativeUsbInstance();
            connects.add(new Thread(() -> connected[d] = NativeUSB.connectNativeUsb(handles[d], keys[d])));
        }
        connects.forEach(Thread::start);
        for (Thread t : connects) t.join();
        for (int i = 0; i < keys.length; i++) {
            if (!connected[i]) throw new IllegalStateException("connect " + keys[i]);
        }
        List<Thread> pollers = new ArrayList<>();
        for (int i = 0; i < keys.length; i++) {
            final int d = i;
            pollers.add(new Thread(() -> {
                long[] arrival = new long[count];
                int got = 0;
                long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
                while (got < count && System.nanoTime() < end) {
                    byte[] r = NativeUSB.readNativeUsbState(handles[d]);
                    if (r == null) {
                        LockSupport.parkNanos(100_000);
                        continue;
                    }
                    long at = System.nanoTime();
                    int n = (r[1] & 0xff) | (r[2] & 0xff) << 8 | (r[3] & 0xff) << 16 | (r[4] & 0xff) << 24;
                    if (n >= 0 && n < count) arrival[n] = at;
                    got++;
                }
                write(Path.of("/tmp/recv-" + d), arrival);
            }));
        }
        System.out.println("ready");
        System.out.flush();
        pollers.forEach(Thread::start);
        for (Thread t : pollers) t.join();
        for (long h : handles) NativeUSB.destroyNativeUsbInstance(h);
        NativeUSB.unsubscribeUSBChangeEvents();
    }

    private static void write(Path file, long[] values) {
        ByteBuffer b = ByteBuffer.allocate(values.length * 8).order(ByteOrder.nativeOrder());
        for (long v : values) b.putLong(v);
        try {
            Files.write(file, b.array());
        } catch (IOException e) {
            throw new java.io.UncheckedIOException(e);
        }
    }

    private static long[] read(Path file, int count) throws IOException {
        long[] values = new long[count];
        if (!Files.exists(file)) return values;
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(file)).order(ByteOrder.nativeOrder());
        for (int i = 0; i < count && b.remaining() >= 8; i++) values[i] = b.getLong();
        return values;
    }

    private static void stats(Path run) throws IOException {
        String[] fields = Files.readString(run.resolve("run")).trim().split(" ", 4);
        String how = fields[0], label = fields[3];
        int tablets = Integer.parseInt(fields[1]), count = Integer.parseInt(fields[2]);
        String row = String.format("[bench] %-20s %-7s %d tablet(s):", label, how, tablets);
        String key = label + " " + tablets;
        Path failed = run.resolve("failed");
        if (Files.exists(failed)) {
            if (how.equals("bare")) BARE.remove(key);
            System.out.printf("%s failed (%s)%n", row, Files.readString(failed).trim());
            return;
        }
        List<Long> delays = new ArrayList<>();
        long first = Long.MAX_VALUE, last = Long.MIN_VALUE;
        int lost = 0;
        for (int d = 0; d < tablets; d++) {
            long[] sent = read(run.resolve("sent-" + d), count);
            long[] recv = read(run.resolve("recv-" + d), count);
            for (int i = 0; i < count; i++) {
                if (sent[i] == 0 || recv[i] == 0) {
                    lost++;
                    continue;
                }
                delays.add(recv[i] - sent[i]);
                first = Math.min(first, sent[i]);
                last = Math.max(last, recv[i]);
            }
        }
        delays.sort(null);
        double[] figures = {delays.size() / ((last - first) / 1e9), percentile(delays, 0.5) / 1e3,
                percentile(delays, 0.99) / 1e3};
        if (how.equals("bare")) BARE.put(key, figures);
        double[] bare = how.equals("bare") ? null : BARE.get(key);
        System.out.printf("%s %6.0f reports/s%s, %d lost, delay median %5.0f us%s, p99 %6.0f us%s%n", row,
                figures[0], ratio(figures, bare, 0), lost, figures[1], ratio(figures, bare, 1), figures[2],
                ratio(figures, bare, 2));
    }

    private static String ratio(double[] figures, double[] bare, int which) {
        return bare == null ? "" : String.format(" (%.2f)", figures[which] / bare[which]);
    }

    private static double percentile(List<Long> sorted, double p) {
        if (sorted.isEmpty()) return Double.NaN;
        return sorted.get(Math.min(sorted.size() - 1, (int) Math.floor(p * sorted.size())));
    }
}
