package norvek.tests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The threads of this process by name, as the kernel knows them. The JVM starts some of its own
 * threads on demand (more GC workers once more Java threads run, more compiler threads under a
 * long compile queue) and keeps them, so a bare count can grow without anything of ours being
 * left behind; comparing names tells the JVM's threads from the library's and the test's.
 */
final class ThreadCensus {
    private ThreadCensus() {}

    /** The JVM's own threads, by the names HotSpot gives them (cut to 15 characters). */
    private static final Pattern JVM_THREAD = Pattern.compile(
            "GC Thread#\\d+|G1 .*|C[12] CompilerThre|Sweeper thread|VM .*|Service Thread|Monitor Deflati"
            + "|Common-Cleaner|Notification Th|Attach Listener|Signal Dispatch|Reference Handl|Finalizer");

    /** The name of each thread of the process, by thread ID. */
    private static Map<Integer, String> byTid() {
        Map<Integer, String> threads = new TreeMap<>();
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            for (Path task : (Iterable<Path>) tasks::iterator) {
                try {
                    threads.put(Integer.parseInt(task.getFileName().toString()),
                            Files.readString(task.resolve("comm")).trim());
                } catch (IOException ended) {
                    // the thread ended while we looked
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return threads;
    }

    /** The name of every thread of the process, sorted. */
    static List<String> names() {
        List<String> names = new ArrayList<>(byTid().values());
        Collections.sort(names);
        return names;
    }

    /** The thread IDs of this process's threads whose name is {@code name}. */
    static List<Integer> threadsNamed(String name) {
        List<Integer> tids = new ArrayList<>();
        byTid().forEach((tid, n) -> {
            if (n.equals(name)) tids.add(tid);
        });
        return tids;
    }

    /** The threads, other than the JVM's own, that run now and did not run at {@code before}. */
    static List<String> addedSince(List<String> before) {
        List<String> added = new ArrayList<>();
        List<String> left = new ArrayList<>(before);
        for (String name : names()) {
            if (!left.remove(name) && !JVM_THREAD.matcher(name).matches()) added.add(name);
        }
        return added;
    }

    /**
     * {@link #addedSince(List)}, once it is empty or after {@code millis}: a thread just joined
     * can stay listed for a moment, as the kernel wakes the joiner early in the thread's exit.
     */
    static List<String> addedSince(List<String> before, long millis) throws InterruptedException {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        List<String> added = addedSince(before);
        while (!added.isEmpty() && System.nanoTime() < deadline) {
            Thread.sleep(20);
            added = addedSince(before);
        }
        return added;
    }

    /** The library's own threads that run now (all of them carry a "norvek-" name). */
    static List<String> library() {
        List<String> ours = new ArrayList<>();
        for (String name : names()) {
            if (name.startsWith("norvek-")) ours.add(name);
        }
        return ours;
    }
}
