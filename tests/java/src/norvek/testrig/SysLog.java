package norvek.testrig;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** The lines the library wrote to the system log in this JVM, exactly and in order. */
public final class SysLog {
    static {
        System.load(System.getProperty("norvek.testrig.lib"));
    }

    private SysLog() {}

    public static native String[] lines();
    public static native int[] priorities();
    public static native void clear();
    public static native boolean isOpen();
    public static native String ident();
    public static native int option();

    public static List<String> list() {
        return new ArrayList<>(Arrays.asList(lines()));
    }

    /** The lines that start with {@code prefix}, in order. */
    public static List<String> startingWith(String prefix) {
        List<String> out = new ArrayList<>();
        for (String l : lines()) if (l.startsWith(prefix)) out.add(l);
        return out;
    }

    /** Waits until a line equal to {@code text} has been logged. */
    public static boolean waitFor(String text, long millis) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000L;
        while (System.nanoTime() < end) {
            if (list().contains(text)) return true;
            Thread.sleep(5);
        }
        return list().contains(text);
    }
}
