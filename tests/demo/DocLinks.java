import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The README's and docs/'s links and the repository paths they name: every relative link must
 * lead to a file, and its #anchor to a heading there; every path in backticks that starts with a
 * directory of the repository (native/, tools/, tests/, docs/, cmake/, bench/, packaging/,
 * java/) must exist, up to its first wildcard or placeholder.
 *
 *   java DocLinks.java SOURCE_DIR   fails, naming each link or path that leads nowhere
 */
public class DocLinks {
    static final Pattern LINK = Pattern.compile("\\]\\(([^)\\s]+)\\)");
    static final Pattern HEADING = Pattern.compile("^#+\\s+(.*)$", Pattern.MULTILINE);
    static final Pattern FENCE = Pattern.compile("```.*?```", Pattern.DOTALL);
    static final Pattern CODE = Pattern.compile("`([^`]+)`");
    static final Pattern ROOTED =
            Pattern.compile("^(native|tools|tests|docs|cmake|bench|packaging|java)/[\\w./-]*");

    public static void main(String[] args) throws IOException {
        Path root = Path.of(args[0]);
        List<Path> pages = new ArrayList<>();
        pages.add(root.resolve("README.md"));
        try (Stream<Path> docs = Files.list(root.resolve("docs"))) {
            docs.filter(p -> p.toString().endsWith(".md")).sorted().forEach(pages::add);
        }
        List<String> problems = new ArrayList<>();
        for (Path page : pages) {
            String text = Files.readString(page, StandardCharsets.UTF_8);
            String prose = FENCE.matcher(text).replaceAll("");
            Matcher link = LINK.matcher(prose);
            while (link.find()) {
                String target = link.group(1);
                if (target.startsWith("http:") || target.startsWith("https:")) continue;
                int hash = target.indexOf('#');
                String file = hash < 0 ? target : target.substring(0, hash);
                Path to = file.isEmpty() ? page : page.getParent().resolve(file).normalize();
                if (!Files.exists(to)) {
                    problems.add(root.relativize(page) + ": no file for the link " + target);
                } else if (hash >= 0 && to.toString().endsWith(".md")
                        && !anchors(to).contains(target.substring(hash + 1))) {
                    problems.add(root.relativize(page) + ": no heading for the link " + target);
                }
            }
            Matcher code = CODE.matcher(prose);
            while (code.find()) {
                Matcher rooted = ROOTED.matcher(code.group(1));
                if (!rooted.find()) continue;
                String path = rooted.group().replaceAll("[.,:;]+$", "");
                if (code.group(1).length() > rooted.group().length()
                        && "*<{".indexOf(code.group(1).charAt(rooted.group().length())) >= 0) {
                    path = path.substring(0, Math.max(path.lastIndexOf('/'), 0));
                }
                if (!path.isEmpty() && !Files.exists(root.resolve(path))) {
                    problems.add(root.relativize(page) + ": no such path " + code.group(1));
                }
            }
        }
        for (String p : problems) System.err.println("DocLinks: " + p);
        if (!problems.isEmpty()) System.exit(1);
        System.out.println("DocLinks: the links and paths of " + pages.size() + " pages lead somewhere");
    }

    /** GitHub's anchors of a page's headings. */
    static Set<String> anchors(Path page) throws IOException {
        Set<String> anchors = new HashSet<>();
        String text = FENCE.matcher(Files.readString(page, StandardCharsets.UTF_8)).replaceAll("");
        Matcher h = HEADING.matcher(text);
        while (h.find()) {
            anchors.add(h.group(1).strip().toLowerCase(Locale.ROOT)
                    .replaceAll("[^\\p{L}\\p{N}_\\- ]", "").replace(' ', '-'));
        }
        return anchors;
    }
}
