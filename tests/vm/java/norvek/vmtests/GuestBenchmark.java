package norvek.vmtests;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import marbeloquint.orvo.connections.usb.NativeUSB;

/**
 * The guest's benchmark of the polling path (tests/vm/guest/usb_bench.sh), printing figures and
 * asserting nothing.
 * <ul>
 * <li>{@code library COUNT KEY...}: connects each tablet and polls each from a thread of its own,
 * as a service does (a pause of 100 microseconds when nothing is queued), until COUNT reports came
 * from each; the System.nanoTime of each report's arrival goes to /tmp/recv-I.
 * <li>{@code stats LABEL N COUNT}: from /tmp/sent-I (hidg_writer) and /tmp/recv-I of N tablets:
 * reports a second, reports lost, the delay from the gadget's write to the poll (median, 99th
 * percentile).
 * </ul>
 */
public final class GuestBenchmark {
    private GuestBenchmark() {}

    public static void main(String[] args) throws Exception {
        if (args[0].equals("library")) library(Integer.parseInt(args[1]), Arrays.copyOfRange(args, 2, args.length));
        else stats(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]));
    }

    private static void library(int count, String[] keys) throws Exception {
        NativeUSB.subscribeUSBChangeEvents();
        long[] handles = new long[keys.length];
        for (int i = 0; i < keys.length; i++) {
            handles[i] = NativeUSB.createNativeUsbInstance();
            if (!NativeUSB.connectNativeUsb(handles[i], keys[i])) throw new IllegalStateException("connect " + keys[i]);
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

    private static void stats(String label, int tablets, int count) throws IOException {
        List<Long> delays = new ArrayList<>();
        long first = Long.MAX_VALUE, last = Long.MIN_VALUE;
        int lost = 0;
        for (int d = 0; d < tablets; d++) {
            long[] sent = read(Path.of("/tmp/sent-" + d), count);
            long[] recv = read(Path.of("/tmp/recv-" + d), count);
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
        double seconds = (last - first) / 1e9;
        System.out.printf("[bench] %-7s %d tablet(s): %6.0f reports/s, %d lost, delay median %5.0f us, p99 %6.0f us%n",
                label, tablets, delays.size() / seconds, lost, percentile(delays, 0.5) / 1e3,
                percentile(delays, 0.99) / 1e3);
    }

    private static double percentile(List<Long> sorted, double p) {
        if (sorted.isEmpty()) return Double.NaN;
        return sorted.get(Math.min(sorted.size() - 1, (int) Math.floor(p * sorted.size())));
    }
}
