import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The table of log lines of docs/system-log.md against the library's sources: every log line the
 * library can write (a string literal of native/ that begins with "NORVEK: ", "SHAREDMEMORY: " or
 * "Native Java ", adjacent literals joined) must have its fixed beginning, the text before its
 * first conversion, in the table between the lines
 *
 * <pre>
 *   &lt;!-- log lines --&gt;
 *   &lt;!-- end of log lines --&gt;
 * </pre>
 *
 * The beginning is taken without its prefix, at most 40 characters of it, and only when at least
 * 6 are left (a line that is all conversions, "NORVEK: %s() Found : %s", is found by its callers'
 * words).
 *
 *   java LogTable.java docs/system-log.md native   fails, naming each line the table lacks
 */
public class LogTable {
    static final Pattern LITERALS = Pattern.compile("(\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+");
    static final Pattern ONE = Pattern.compile("\"((?:[^\"\\\\]|\\\\.)*)\"");
    static final String[] PREFIXES = {"NORVEK: ", "SHAREDMEMORY: ", "Native Java "};

    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: LogTable PAGE.md NATIVE_SOURCES");
            System.exit(2);
        }
        String page = Files.readString(Path.of(args[0]), StandardCharsets.UTF_8);
        int begin = page.indexOf("<!-- log lines -->");
        int end = page.indexOf("<!-- end of log lines -->");
        if (begin < 0 || end < begin) {
            System.err.println("LogTable: no table between the markers in " + args[0]);
            System.exit(1);
        }
        String table = page.substring(begin, end).replace("\\|", "|");
        TreeSet<String> missing = new TreeSet<>();
        int lines = 0;
        List<Path> sources = new ArrayList<>();
        try (Stream<Path> walk = Files.walk(Path.of(args[1]))) {
            walk.filter(p -> p.toString().endsWith(".cpp") || p.toString().endsWith(".h"))
                .sorted().forEach(sources::add);
        }
        for (Path source : sources) {
            Matcher m = LITERALS.matcher(Files.readString(source, StandardCharsets.UTF_8));
            while (m.find()) {
                StringBuilder text = new StringBuilder();
                Matcher one = ONE.matcher(m.group());
                while (one.find()) text.append(one.group(1));
                String head = beginning(text.toString());
                if (head == null) continue;
                lines++;
                if (!table.contains(head)) missing.add(head + "   (" + source + ")");
            }
        }
        for (String head : missing) System.err.println("LogTable: the table lacks \"" + head);
        if (!missing.isEmpty()) {
            System.err.println("LogTable: add these lines to the table of " + args[0]);
            System.exit(1);
        }
        System.out.println("LogTable: the beginnings of " + lines + " log lines are in the table");
    }

    /** The fixed beginning of a log line after its prefix, or null when it is not one. */
    static String beginning(String text) {
        for (String prefix : PREFIXES) {
            if (!text.startsWith(prefix)) continue;
            String rest = text.substring(prefix.equals("Native Java ") ? 0 : prefix.length()).strip();
            int cut = rest.length();
            for (String stop : new String[] {"%", "\\n"}) {
                int at = rest.indexOf(stop);
                if (at >= 0 && at < cut) cut = at;
            }
            rest = rest.substring(0, cut).stripTrailing();
            if (rest.length() > 40) rest = rest.substring(0, 40);
            return rest.length() < 6 ? null : rest;
        }
        return null;
    }
}
