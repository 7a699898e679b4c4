package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.Dimension;
import java.awt.Toolkit;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.SwingUtilities;
import javax.swing.UIManager;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The library in the kind of program that loads it: a Swing program with the GTK look and feel
 * (AWT's GTK 3). Each order runs in a child JVM of its own under this test's Xvfb display, and
 * must end on its own with one call of handleDisplayChangedEvent for one size change. A
 * subscribed JVM without AWT has no toolkit in it at all.
 */
class SwingCoexistenceTest {
    static final String GTK_LAF = "com.sun.java.swing.plaf.gtk.GTKLookAndFeel";
    static final String CALL_BACK_CREATED = EventsRig.CALL_BACK_CREATED;
    /** Libraries of a toolkit (GTK+ 2, GTK 3, GDK) and of GLib, by the start of their names. */
    static final List<String> TOOLKIT_LIBRARIES =
            List.of("libgtk-", "libgdk-", "libgdk_pixbuf", "libglib-2.0", "libgobject-2.0");

    @BeforeAll
    static void awtWithADisplay() {
        Path xawt = Path.of(System.getProperty("java.home"), "lib", "libawt_xawt.so");
        assumeTrue(Files.exists(xawt), "SwingCoexistenceTest skipped: this JDK has no AWT for X11 ("
                + xawt + " is missing: a headless JDK)");
        assumeTrue(System.getenv("DISPLAY") != null,
                "SwingCoexistenceTest skipped: no DISPLAY (it needs the Xvfb wrapper)");
    }

    /** What a child JVM printed and how it ended. */
    record Child(int exit, boolean endedOnItsOwn, List<String> lines, String output) {
        String value(String key) {
            for (String l : lines) if (l.startsWith(key + "=")) return l.substring(key.length() + 1);
            return null;
        }

        boolean has(String line) {
            return lines.contains(line);
        }
    }

    /** Runs {@code main} in a child JVM; without the rig's preload when {@code plain}. */
    static Child runChild(Class<?> main, boolean plain, String... args)
            throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        // AWT's own natives do not pass -Xcheck:jni cleanly.
        if (plain) cmd.add("-Xcheck:jni");
        // GTK 3, the only one of newer JDKs, also where an older AWT would find GTK+ 2.
        cmd.add("-Djdk.gtk.version=3");
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-Dnorvek.testrig.lib=" + System.getProperty("norvek.testrig.lib"));
        if (Runtime.version().feature() >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add(main.getName());
        cmd.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        if (plain) pb.environment().remove("LD_PRELOAD");
        Process p = pb.start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Thread reader = new Thread(() -> {
            try (InputStream in = p.getInputStream()) {
                in.transferTo(out);
            } catch (IOException ignored) {
                // The child's end is the end of its output.
            }
        });
        reader.start();
        boolean ended = p.waitFor(60, TimeUnit.SECONDS);
        if (!ended) {
            p.destroyForcibly();
            p.waitFor();
        }
        reader.join(5000);
        String text = out.toString(StandardCharsets.UTF_8);
        return new Child(p.exitValue(), ended, List.of(text.split("\n")), text);
    }

    static void swingWithASubscription(String order) throws Exception {
        Child c = runChild(SwingMain.class, false, order);
        assumeTrue(!"no".equals(c.value("gtk3-available")),
                "SwingCoexistenceTest skipped: no GTK 3 runtime (libgtk-3.so.0) for this JVM");
        assertTrue(c.endedOnItsOwn(), "the child JVM did not end within 60 s:\n" + c.output());
        assertEquals(0, c.exit(), c.output());
        assertTrue(c.has("DONE"), c.output());
        assertEquals(GTK_LAF, c.value("laf"), c.output());
        assertEquals("true", c.value("gtk3"), c.output());
        assertEquals("true", c.value("frame-shown"), c.output());
        assertEquals("1", c.value("callback-lines"), c.output());
        assertEquals("1", c.value("display-calls"), c.output());
        assertEquals("[]", c.value("library-threads-after-unsubscribe"), c.output());
        assertTrue(!c.output().contains("Gtk-") && !c.output().contains("GLib-"), c.output());
    }

    @Test
    void aSubscriptionThenSwingWithTheGtkLookAndFeel() throws Exception {
        swingWithASubscription("subscription-first");
    }

    @Test
    void swingWithTheGtkLookAndFeelAndAShownFrameThenASubscription() throws Exception {
        swingWithASubscription("swing-first");
    }

    @Test
    void aSubscribedJvmWithoutAwtHasNoToolkitMapped() throws Exception {
        // Without the rig's preload, which brings GLib itself; the log goes to standard error.
        Child c = runChild(PlainMain.class, true);
        assertEquals(0, c.exit(), c.output());
        assertTrue(c.has("DONE"), c.output());
        assertTrue(c.output().contains(CALL_BACK_CREATED), c.output());
        assertEquals("false", c.value("awt-mapped"), c.output());
        assertEquals("[]", c.value("toolkit-mapped"), c.output());
    }

    static void report(String key, Object value) {
        System.out.println(key + "=" + value);
        System.out.flush();
    }

    /** Whether a file of that name (or that name followed by a version) is mapped. */
    static boolean mapped(String file) throws IOException {
        for (String l : Files.readAllLines(Path.of("/proc/self/maps"))) {
            if (l.endsWith("/" + file) || l.contains("/" + file + ".")) return true;
        }
        return false;
    }

    /** The toolkit libraries mapped into this process. */
    static List<String> toolkitMapped() throws IOException {
        List<String> found = new ArrayList<>();
        for (String l : Files.readAllLines(Path.of("/proc/self/maps"))) {
            int slash = l.lastIndexOf('/');
            if (slash < 0) continue;
            String file = l.substring(slash + 1);
            for (String lib : TOOLKIT_LIBRARIES) {
                if (file.startsWith(lib) && !found.contains(file)) found.add(file);
            }
        }
        return found;
    }

    /** A Swing program in one of the two orders, reported as key=value lines. */
    public static final class SwingMain {
        static JFrame frame;

        static void gtkLookAndFeelAndAFrame() throws Exception {
            SwingUtilities.invokeAndWait(() -> {
                try {
                    UIManager.setLookAndFeel(GTK_LAF);
                } catch (Exception e) {
                    report("laf-error", e);
                }
                report("laf", UIManager.getLookAndFeel().getClass().getName());
                frame = new JFrame("Norvek");
                frame.add(new JLabel("Norvek"));
                frame.pack();
                frame.setVisible(true);
            });
            long end = System.nanoTime() + 10_000_000_000L;
            while (!frame.isShowing() && System.nanoTime() < end) Thread.sleep(10);
            report("frame-shown", frame.isShowing());
        }

        // The name of the folder the process's C library was loaded from ("x86_64-linux-gnu",
        // "aarch64-linux-gnu", ...), or null when none is mapped.
        static String multiarchFolder() throws IOException {
            for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
                int at = line.indexOf('/');
                if (at >= 0 && line.endsWith("/libc.so.6")) {
                    return Path.of(line.substring(at)).getParent().getFileName().toString();
                }
            }
            return null;
        }

        static void subscribe() throws Exception {
            SysLog.clear();
            NativeUSB.subscribeUSBChangeEvents();
            SysLog.waitFor(CALL_BACK_CREATED, 5000);
        }

        public static void main(String[] args) throws Exception {
            // GTK 3 for this JVM's own architecture (an AWT of one architecture cannot use the
            // library of another): in the multiarch folder of the C library this JVM runs on.
            // Without it the child fails, rather than report a missing GTK and be skipped.
            String multiarch = multiarchFolder();
            if (multiarch == null) throw new IllegalStateException("no libc.so.6 in /proc/self/maps");
            boolean gtk3Available = Files.exists(Path.of("/usr/lib", multiarch, "libgtk-3.so.0"))
                    || Files.exists(Path.of("/lib", multiarch, "libgtk-3.so.0"));
            report("gtk3-available", gtk3Available ? "yes" : "no");
            if (!gtk3Available) return;
            DeviceDiscoveryService.resetCounts();
            if (args[0].equals("subscription-first")) {
                subscribe();
                gtkLookAndFeelAndAFrame();
            } else {
                gtkLookAndFeelAndAFrame();
                subscribe();
            }
            report("callback-lines", EventsRig.count(SysLog.list(), CALL_BACK_CREATED));
            report("toolkit", toolkitMapped());
            report("gtk3", mapped("libgtk-3.so"));

            // One size change, to whichever size the screen does not have now.
            Dimension now = Toolkit.getDefaultToolkit().getScreenSize();
            if (now.width == 1024) EventsRig.screenSize(1280, 1024);
            else EventsRig.screenSize(1024, 768);
            EventsRig.waitUntil(() -> DeviceDiscoveryService.displayChangedCalls() > 0, 5000);
            Thread.sleep(500);
            report("display-calls", DeviceDiscoveryService.displayChangedCalls());

            NativeUSB.unsubscribeUSBChangeEvents();
            report("library-threads-after-unsubscribe", ThreadCensus.library());
            SwingUtilities.invokeAndWait(() -> frame.dispose());
            System.out.println("DONE");
            System.out.flush();
            // No System.exit: with its frame disposed the JVM must end by itself.
        }
    }

    /** A subscription in a JVM that never loads AWT. */
    public static final class PlainMain {
        public static void main(String[] args) throws Exception {
            NativeUSB.subscribeUSBChangeEvents();
            // The display thread is connected once it waits for events: give it time for that.
            long end = System.nanoTime() + 5_000_000_000L;
            while (ThreadCensus.threadsNamed("norvek-display").isEmpty() && System.nanoTime() < end) {
                Thread.sleep(10);
            }
            Thread.sleep(1000);
            report("toolkit-mapped", toolkitMapped());
            report("awt-mapped", mapped("libawt_xawt.so"));
            NativeUSB.unsubscribeUSBChangeEvents();
            System.out.println("DONE");
            System.out.flush();
        }
    }
}
