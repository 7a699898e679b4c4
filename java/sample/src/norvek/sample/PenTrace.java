package norvek.sample;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.geom.Line2D;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.ImageIO;

/**
 * The path of one pen, drawn into a PNG whose sides are in the proportion of the device's
 * largest X and Y: ink where the tip touched (thicker with more pressure), a thin grey line
 * where the pen hovered in range.
 */
final class PenTrace {
    /** The longer side of the picture, in pixels. */
    static final int LONG_SIDE = 960;

    private final List<PenReport> points = new ArrayList<>();

    void add(PenReport r) {
        points.add(r);
    }

    int size() {
        return points.size();
    }

    /** Width and height of the picture for a device with these extents. */
    static int[] pictureSize(int maxX, int maxY) {
        if (maxX <= 0 || maxY <= 0) return new int[] {LONG_SIDE, LONG_SIDE * 5 / 8};
        if (maxX >= maxY) return new int[] {LONG_SIDE, Math.max(1, Math.round((float) LONG_SIDE * maxY / maxX))};
        return new int[] {Math.max(1, Math.round((float) LONG_SIDE * maxX / maxY)), LONG_SIDE};
    }

    /** Writes the picture; {@code maxX} and {@code maxY} are the device's largest X and Y. */
    int[] writePng(File file, int maxX, int maxY) throws IOException {
        // A device that reported no extents: scale by what the pen actually reached.
        int mx = maxX, my = maxY;
        if (mx <= 0 || my <= 0) {
            for (PenReport p : points) {
                mx = Math.max(mx, p.x());
                my = Math.max(my, p.y());
            }
            mx = Math.max(mx, 1);
            my = Math.max(my, 1);
        }
        int[] size = pictureSize(mx, my);
        int w = size[0], h = size[1];
        double sx = (w - 1) / (double) mx, sy = (h - 1) / (double) my;
        int maxPressure = 1;
        for (PenReport p : points) maxPressure = Math.max(maxPressure, p.pressure());

        BufferedImage img = new BufferedImage(w, h, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = img.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
        g.setRenderingHint(RenderingHints.KEY_STROKE_CONTROL, RenderingHints.VALUE_STROKE_PURE);
        g.setColor(Color.WHITE);
        g.fillRect(0, 0, w, h);
        g.setColor(new Color(0xD0, 0xD8, 0xE0));
        g.drawRect(0, 0, w - 1, h - 1);

        PenReport prev = null;
        for (PenReport p : points) {
            if (prev != null && prev.inRange() && p.inRange()) {
                Line2D seg = new Line2D.Double(prev.x() * sx, prev.y() * sy, p.x() * sx, p.y() * sy);
                if (prev.tip() && p.tip()) {
                    float width = 1.0f + 5.0f * p.pressure() / maxPressure;
                    g.setColor(new Color(0x20, 0x30, 0x90));
                    g.setStroke(new BasicStroke(width, BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND));
                } else {
                    g.setColor(new Color(0xA0, 0xA8, 0xB0));
                    g.setStroke(new BasicStroke(1.0f, BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND,
                            1.0f, new float[] {4f, 4f}, 0f));
                }
                g.draw(seg);
            }
            prev = p;
        }
        g.dispose();
        File dir = file.getAbsoluteFile().getParentFile();
        if (dir != null) dir.mkdirs();
        if (!ImageIO.write(img, "png", file)) throw new IOException("no PNG writer");
        return size;
    }
}
