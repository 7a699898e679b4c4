import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The tables of Java natives of docs/java-contract.md, made from the native declarations of the
 * Java classes:
 * one table per class, between the lines
 *
 * <pre>
 *   &lt;!-- natives of marbeloquint.orvo.connections.usb.NativeUSB --&gt;
 *   &lt;!-- end of natives --&gt;
 * </pre>
 *
 * The first three columns (method, Java arguments, result) come from the class; the fourth, what
 * the native does, is written in the page and kept.
 *
 *   java NativesTable.java --write docs/java-contract.md java/src   rewrites the tables
 *   java NativesTable.java --check docs/java-contract.md java/src   fails when a table differs
 *                                              from its class or a native has no description
 */
public class NativesTable {
    static final Pattern BEGIN = Pattern.compile("<!-- natives of ([\\w.]+) -->");
    static final String END = "<!-- end of natives -->";
    static final Pattern NATIVE = Pattern.compile(
            "\\bnative\\s+([\\w.\\[\\]<>]+)\\s+(\\w+)\\s*\\(([^)]*)\\)\\s*;");
    static final Pattern ROW = Pattern.compile("^\\| `(\\w+)` \\|.*\\| ([^|]*) \\|$");
    static final String HEADER = "| Method | Java arguments | Result | What it does |\n|---|---|---|---|\n";

    public static void main(String[] args) throws IOException {
        if (args.length != 3 || !(args[0].equals("--write") || args[0].equals("--check"))) {
            System.err.println("usage: NativesTable --write|--check PAGE.md SOURCE_ROOT");
            System.exit(2);
        }
        boolean write = args[0].equals("--write");
        Path readme = Path.of(args[1]);
        Path sources = Path.of(args[2]);
        String text = Files.readString(readme, StandardCharsets.UTF_8);
        List<String> problems = new ArrayList<>();
        StringBuilder result = new StringBuilder();
        int at = 0, tables = 0;
        Matcher m = BEGIN.matcher(text);
        while (m.find(at)) {
            int bodyStart = text.indexOf('\n', m.end()) + 1;
            int end = text.indexOf(END, bodyStart);
            if (end < 0) throw new IllegalStateException("no \"" + END + "\" after " + m.group());
            String cls = m.group(1);
            String old = text.substring(bodyStart, end);
            String fresh = table(sources, cls, descriptions(old), problems);
            if (!fresh.equals(old)) problems.add("the table of " + cls + " differs from the class");
            result.append(text, at, bodyStart).append(fresh);
            at = end;
            tables++;
        }
        result.append(text.substring(at));
        if (tables == 0) problems.add("no table of natives in " + readme);
        if (write) {
            Files.writeString(readme, result.toString(), StandardCharsets.UTF_8);
            for (String p : problems) if (p.contains("description")) System.err.println("NativesTable: " + p);
            System.out.println("NativesTable: wrote " + tables + " table(s) in " + readme);
            return;
        }
        for (String p : problems) System.err.println("NativesTable: " + p);
        if (!problems.isEmpty()) {
            System.err.println("NativesTable: run  java tests/demo/NativesTable.java --write "
                    + readme + " " + sources + "  and describe the new natives");
            System.exit(1);
        }
        System.out.println("NativesTable: " + tables + " table(s) agree with the classes");
    }

    /** The descriptions of the rows of a table, by method name. */
    static Map<String, String> descriptions(String table) {
        Map<String, String> d = new HashMap<>();
        for (String line : table.split("\n")) {
            Matcher r = ROW.matcher(line);
            if (r.matches()) d.put(r.group(1), r.group(2).trim());
        }
        return d;
    }

    static String table(Path sources, String cls, Map<String, String> descriptions, List<String> problems)
            throws IOException {
        Path file = sources.resolve(cls.replace('.', '/') + ".java");
        String src = Files.readString(file, StandardCharsets.UTF_8);
        StringBuilder sb = new StringBuilder(HEADER);
        Matcher n = NATIVE.matcher(src);
        int count = 0;
        while (n.find()) {
            String params = n.group(3).trim().replaceAll("\\s+", " ");
            String d = descriptions.getOrDefault(n.group(2), "");
            if (d.isEmpty()) problems.add(cls + "." + n.group(2) + " has no description");
            sb.append("| `").append(n.group(2)).append("` | ")
              .append(params.isEmpty() ? "none" : "`" + params + "`").append(" | `")
              .append(n.group(1)).append("` | ").append(d).append(" |\n");
            count++;
        }
        if (count == 0) problems.add(file + " declares no native method");
        return sb.toString();
    }
}
