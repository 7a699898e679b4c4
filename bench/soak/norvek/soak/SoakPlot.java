package norvek.soak;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import javax.imageio.ImageIO;

/**
 * The picture of a soak's series: one panel per figure (resident memory, open descriptors,
 * threads, reports per second sent and received) over the minutes of the run, each with its
 * range written beside it.
 */
final class SoakPlot {
    static final int WIDTH = 1000, PANEL = 200, MARGIN_LEFT = 90, MARGIN_RIGHT = 30, TOP = 40;
    static final Color[] LINES = {new Color(0x1f77b4), new Color(0xd62728)};

    /** One panel: its title and one or two series (the second drawn dashed). */
    record Panel(String title, String unit, double[]... series) {}

    private SoakPlot() {}

    static void write(Path file, String title, double[] minutes, List<Panel> panels) throws IOException {
        int height = TOP + panels.size() * PANEL + 40;
        BufferedImage image = new BufferedImage(WIDTH, height, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = image.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
        g.setColor(Color.WHITE);
        g.fillRect(0, 0, WIDTH, height);
        g.setColor(Color.BLACK);
        g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, 16));
        g.drawString(title, MARGIN_LEFT, 25);
        double lastMinute = minutes.length == 0 ? 1 : Math.max(minutes[minutes.length - 1], 1e-9);
        for (int p = 0; p < panels.size(); p++) {
            drawPanel(g, panels.get(p), minutes, lastMinute, TOP + p * PANEL);
        }
        g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 12));
        g.setColor(Color.BLACK);
        g.drawString("minutes since the start", WIDTH / 2 - 60, height - 12);
        g.dispose();
        ImageIO.write(image, "png", file.toFile());
    }

    private static void drawPanel(Graphics2D g, Panel panel, double[] minutes, double lastMinute, int top) {
        int x0 = MARGIN_LEFT, x1 = WIDTH - MARGIN_RIGHT, y0 = top + 25, y1 = top + PANEL - 25;
        double min = Double.POSITIVE_INFINITY, max = Double.NEGATIVE_INFINITY;
        for (double[] s : panel.series()) {
            for (double v : s) {
                min = Math.min(min, v);
                max = Math.max(max, v);
            }
        }
        if (min > max) min = max = 0;
        // A flat series is drawn in the middle of a range of at least one unit (or 1 %).
        double pad = Math.max(Math.max(1, Math.abs(max) * 0.01), (max - min) * 0.1);
        double lo = min - pad, hi = max + pad;
        g.setColor(new Color(0xf4f4f4));
        g.fillRect(x0, y0, x1 - x0, y1 - y0);
        g.setColor(Color.GRAY);
        g.drawRect(x0, y0, x1 - x0, y1 - y0);
        g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 11));
        double step = tickStep(lastMinute);
        for (int k = 0; k * step <= lastMinute + 1e-9; k++) {
            int x = x0 + (int) Math.round((x1 - x0) * k * step / lastMinute);
            g.drawLine(x, y1, x, y1 + 4);
            g.drawString(format(k * step), x - 4, y1 + 16);
        }
        g.drawString(format(hi), 5, y0 + 10);
        g.drawString(format(lo), 5, y1);
        g.setColor(Color.BLACK);
        g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, 13));
        g.drawString(panel.title() + " (" + panel.unit() + "): " + format(min) + " to " + format(max), x0, y0 - 6);
        for (int s = 0; s < panel.series().length; s++) {
            double[] v = panel.series()[s];
            g.setColor(LINES[s % LINES.length]);
            g.setStroke(s == 0 ? new BasicStroke(2f)
                    : new BasicStroke(1.5f, BasicStroke.CAP_BUTT, BasicStroke.JOIN_ROUND, 1f, new float[] {6f, 4f}, 0f));
            int px = -1, py = -1;
            for (int i = 0; i < v.length && i < minutes.length; i++) {
                int x = x0 + (int) Math.round((x1 - x0) * minutes[i] / lastMinute);
                int y = y1 - (int) Math.round((y1 - y0) * (v[i] - lo) / (hi - lo));
                if (px >= 0) g.drawLine(px, py, x, y);
                g.fillOval(x - 3, y - 3, 6, 6);
                px = x;
                py = y;
            }
        }
        g.setStroke(new BasicStroke(1f));
    }

    /** Minutes between the ticks of the time axis: at most 15 ticks, on round values. */
    static double tickStep(double lastMinute) {
        for (double step : new double[] {0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60}) {
            if (lastMinute / step <= 15) return step;
        }
        return Math.ceil(lastMinute / 15);
    }

    static String format(double v) {
        return Math.abs(v - Math.rint(v)) < 1e-6 ? String.format("%.0f", v) : String.format("%.1f", v);
    }
}
