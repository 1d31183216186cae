/*
 * Draws the picture as an 800 x 500 RGB PNG, calling cairo only through the table loadCairo()
 * hands out, and writes it through a PendingFile. preparePlot() paints a white background, lays
 * out one transfer panel or a transfer panel beside a waveform panel, checks the context's status
 * once, and only then opens the destination and streams the PNG bytes through writeToFd(). Each
 * panel maps data to pixels through Panel and draws its axes first, then its series clipped to the
 * plot area, then its legend on top. writePlot() publishes the file only when preparePlot()
 * succeeded, and the unique_ptr deleters taken from the same table free the surface and context on
 * every return.
 */
#include "fx_plot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fx_cairo.h"
#include "fx_pending_file.h"

namespace klorfx {

namespace {

struct Colour {
    double r, g, b;
};

// Okabe-Ito: tells the curves apart for colour-blind readers too.
const Colour kLevelColours[] = {
    {0.45, 0.45, 0.45},  // first level (0: the identity)
    {0.00, 0.45, 0.70},
    {0.00, 0.62, 0.45},
    {0.90, 0.62, 0.00},
    {0.84, 0.37, 0.00},
    {0.80, 0.47, 0.65},
    {0.34, 0.71, 0.91},
};
// The run's own curve is always black, whatever its index in the curves, so it never takes a
// palette colour.
const Colour kCurrentColour = {0.0, 0.0, 0.0};
const Colour kBeforeColour = {0.20, 0.20, 0.20};
const Colour kAfterColour = {0.00, 0.45, 0.70};
const Colour kGridColour = {0.89, 0.89, 0.89};
const Colour kAxisColour = {0.25, 0.25, 0.25};

// Cairo font sizes in user units, which on this untransformed image surface are pixels.
constexpr double kTitleSize = 15.0;
constexpr double kLabelSize = 13.0;
constexpr double kTickSize = 11.5;

// A plot area in pixels and the data range it shows.
struct Panel {
    double left, top, width, height;
    double xMin, xMax, yMin, yMax;

    // Linear map from xMin..xMax onto left..left+width. In the narrow transfer panel (left 70,
    // width 330, range -2..2), x = 0 gives 70 + 2/4 * 330 = 235.
    double px(double x) const { return left + (x - xMin) / (xMax - xMin) * width; }
    // Flipped, because pixel y grows downward: yMax lands on `top` and yMin on `top + height`.
    // With top 48, height 384 and range -2..2, y = 2 gives 48 and y = -2 gives 432.
    double py(double y) const { return top + (yMax - y) / (yMax - yMin) * height; }
};

// One legend row: a short line drawn with the series' colour, width and dash, followed by its
// text.
struct LegendEntry {
    std::string text;
    Colour colour;
    double lineWidth;
    bool dashed;
};

void setColour(const CairoFunctions& cairo, cairo_t* cr, const Colour& c) {
    cairo.set_source_rgb(cr, c.r, c.g, c.b);
}

void text(const CairoFunctions& cairo, cairo_t* cr, const std::string& s, double x, double y, double size,
          bool bold, double alignX, double alignY) {
    // The face and size are set on every call because the caller mixes bold and plain text at
    // several sizes, and these settings stay on cr afterwards.
    cairo.select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo.set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo.text_extents(cr, s.c_str(), &e);
    cairo.move_to(cr, x - e.x_bearing - e.width * alignX, y - e.y_bearing - e.height * alignY);
    cairo.show_text(cr, s.c_str());
}

std::string tickText(double value, int decimals) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    // snprintf prints a negative value that rounds to zero with no decimals as "-0"; that string
    // becomes "0".
    return std::string(buffer) == "-0" ? "0" : buffer;
}

// Grid, frame, ticks, axis titles and the panel title.
void drawAxes(const CairoFunctions& cairo, cairo_t* cr, const Panel& p, const std::vector<double>& xTicks,
              const std::vector<double>& yTicks, int xDecimals, int yDecimals, const std::string& xLabel,
              const std::string& yLabel, const std::string& title) {
    // The grid goes first so the frame and tick marks paint over it; all grid lines share one path
    // and one stroke.
    cairo.set_line_width(cr, 1.0);
    setColour(cairo, cr, kGridColour);
    for (double x : xTicks) {
        // Rounding and then adding 0.5 centres a 1-pixel line on a pixel column, so it covers one
        // sharp column rather than two blurred ones: px = 235.3 becomes 235.5, which fills column
        // 235.
        cairo.move_to(cr, std::round(p.px(x)) + 0.5, p.top);
        cairo.line_to(cr, std::round(p.px(x)) + 0.5, p.top + p.height);
    }
    for (double y : yTicks) {
        cairo.move_to(cr, p.left, std::round(p.py(y)) + 0.5);
        cairo.line_to(cr, p.left + p.width, std::round(p.py(y)) + 0.5);
    }
    cairo.stroke(cr);

    setColour(cairo, cr, kAxisColour);
    // The frame gets the same half-pixel placement as the grid, so its edges fall on the same
    // columns and rows.
    cairo.rectangle(cr, std::round(p.left) + 0.5, std::round(p.top) + 0.5, std::round(p.width),
                    std::round(p.height));
    cairo.stroke(cr);
    for (double x : xTicks) {
        cairo.move_to(cr, std::round(p.px(x)) + 0.5, p.top + p.height);
        cairo.line_to(cr, std::round(p.px(x)) + 0.5, p.top + p.height + 5);
        // X tick labels are centred on their tick and top-aligned 8 px below the frame, under the
        // 5 px tick marks.
        text(cairo, cr, tickText(x, xDecimals), p.px(x), p.top + p.height + 8, kTickSize, false, 0.5, 0.0);
    }
    for (double y : yTicks) {
        cairo.move_to(cr, p.left - 5, std::round(p.py(y)) + 0.5);
        cairo.line_to(cr, p.left, std::round(p.py(y)) + 0.5);
        // Y tick labels are right-aligned 8 px left of the frame and vertically centred on their
        // tick.
        text(cairo, cr, tickText(y, yDecimals), p.left - 8, p.py(y), kTickSize, false, 1.0, 0.5);
    }
    // One stroke draws every tick mark queued by the two loops.
    cairo.stroke(cr);

    text(cairo, cr, xLabel, p.left + p.width / 2, p.top + p.height + 28, kLabelSize, false, 0.5, 0.0);
    cairo.save(cr);
    // The origin moves 46 px left of the frame at mid-height and turns a quarter turn
    // counterclockwise, so the y label reads bottom to top centred there; restore() undoes the
    // transform before the title is drawn.
    cairo.translate(cr, p.left - 46, p.top + p.height / 2);
    cairo.rotate(cr, -M_PI / 2);
    text(cairo, cr, yLabel, 0, 0, kLabelSize, false, 0.5, 0.5);
    cairo.restore(cr);
    // The title is bold and bottom-aligned 12 px above the frame.
    text(cairo, cr, title, p.left + p.width / 2, p.top - 12, kTitleSize, true, 0.5, 1.0);
}

void drawSeries(const CairoFunctions& cairo, cairo_t* cr, const Panel& p, const std::vector<double>& xs,
                const std::vector<float>& ys, const Colour& colour, double lineWidth, bool dashed) {
    // save() and restore() keep the clip, dash and width from leaking into later drawing; the clip
    // keeps lines inside the plot area.
    cairo.save(cr);
    cairo.rectangle(cr, p.left, p.top, p.width, p.height);
    cairo.clip(cr);
    setColour(cairo, cr, colour);
    cairo.set_line_width(cr, lineWidth);
    cairo.set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    if (dashed) {
        const double dash[] = {6.0, 4.0};
        cairo.set_dash(cr, dash, 2, 0.0);
    }
    bool penDown = false;
    // Stops at the shorter of the two vectors.
    for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        // Infinite or NaN samples (a negative level can make them) break
        // the line instead of sending it off the picture.
        if (!std::isfinite(ys[i])) {
            penDown = false;
            continue;
        }
        // Values are clamped to one unit past the range, so a runaway sample still leaves the
        // frame in the right direction and is clipped. With yMax 2, a sample of 7 is drawn at 3.
        const double y = std::max(p.yMin - 1.0, std::min(p.yMax + 1.0, static_cast<double>(ys[i])));
        if (penDown) {
            cairo.line_to(cr, p.px(xs[i]), p.py(y));
        } else {
            cairo.move_to(cr, p.px(xs[i]), p.py(y));
            penDown = true;
        }
    }
    // The whole polyline is one path, drawn with a single stroke and round joins.
    cairo.stroke(cr);
    cairo.restore(cr);
}

// A boxed legend, optionally headed by `title`. (x, y) is its top-left
// corner, or its bottom-right corner when `fromBottomRight`.
void drawLegend(const CairoFunctions& cairo, cairo_t* cr, double x, double y, bool fromBottomRight,
                const std::string& title, const std::vector<LegendEntry>& entries) {
    // kRow is the row pitch, kSwatch the length of the sample line, and kPad the inner margin.
    constexpr double kRow = 19.0, kSwatch = 26.0, kPad = 8.0;
    cairo.select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo.set_font_size(cr, kTickSize);
    double widest = 0.0;
    for (const LegendEntry& e : entries) {
        cairo_text_extents_t extents;
        cairo.text_extents(cr, e.text.c_str(), &extents);
        // The widest row is measured with the same face and size text() uses for the entries;
        // x_advance includes the trailing spacing.
        widest = std::max(widest, kSwatch + kPad + extents.x_advance);
    }
    const double rows = static_cast<double>(entries.size() + (title.empty() ? 0 : 1));
    const double w = kPad * 2 + widest;
    // For six curves plus a title there are 7 rows: 16 + 133 - 4 = 145 px.
    const double h = kPad * 2 + kRow * rows - 4.0;
    if (fromBottomRight) {
        // Shifts (x, y) from the bottom-right corner to the top-left corner, which the drawing
        // below works from.
        x -= w;
        y -= h;
    }
    cairo.rectangle(cr, std::round(x) + 0.5, std::round(y) + 0.5, std::round(w), std::round(h));
    // A 92 % white fill hides the grid behind the box; fill_preserve() keeps the path so the same
    // rectangle is then stroked as the border.
    cairo.set_source_rgba(cr, 1.0, 1.0, 1.0, 0.92);
    cairo.fill_preserve(cr);
    setColour(cairo, cr, kGridColour);
    cairo.set_line_width(cr, 1.0);
    cairo.stroke(cr);
    // The first row is centred 7 px below the inner margin, and each later row 19 px further down.
    double rowY = y + kPad + 7.0;
    if (!title.empty()) {
        setColour(cairo, cr, kAxisColour);
        text(cairo, cr, title, x + kPad, rowY, kTickSize, true, 0.0, 0.5);
        rowY += kRow;
    }
    for (const LegendEntry& e : entries) {
        // save() and restore() keep one entry's dash and width from carrying over to the next row.
        cairo.save(cr);
        setColour(cairo, cr, e.colour);
        cairo.set_line_width(cr, e.lineWidth);
        if (e.dashed) {
            const double dash[] = {6.0, 4.0};
            cairo.set_dash(cr, dash, 2, 0.0);
        }
        cairo.move_to(cr, x + kPad, rowY);
        cairo.line_to(cr, x + kPad + kSwatch, rowY);
        cairo.stroke(cr);
        cairo.restore(cr);
        setColour(cairo, cr, kAxisColour);
        text(cairo, cr, e.text, x + kPad * 2 + kSwatch, rowY, kTickSize, false, 0.0, 0.5);
        rowY += kRow;
    }
}

// Two decimals, so level 0.9 reads "0.90" and lines up with the others.
std::string levelText(float level) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(level));
    return buffer;
}

void drawTransferPanel(const CairoFunctions& cairo, cairo_t* cr, const Panel& p, const PlotData& data) {
    drawAxes(cairo, cr, p, {-2, -1, 0, 1, 2}, {-2, -1, 0, 1, 2}, 0, 0, "input sample",
             "output sample", "Transfer curve");
    // Converted to double once and shared by every curve.
    std::vector<double> xs(data.curveInput.begin(), data.curveInput.end());
    std::vector<LegendEntry> legend;
    const size_t paletteSize = sizeof kLevelColours / sizeof kLevelColours[0];
    // Two passes so that the current level is drawn on top of the others.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < data.curves.size(); ++i) {
            const TransferCurve& curve = data.curves[i];
            const Colour colour = curve.current ? kCurrentColour : kLevelColours[i % paletteSize];
            const bool dashed = curve.level == 0.0f && !curve.current;
            const double width = curve.current ? 3.0 : 1.8;
            if ((pass == 1) == curve.current) {
                drawSeries(cairo, cr, p, xs, curve.output, colour, width, dashed);
            }
            if (pass == 0) {
                legend.push_back({levelText(curve.level) + (curve.current ? " (this run)" : ""), colour,
                                  width, dashed});
            }
        }
    }
    // An odd curve that keeps the sign leaves the lower right quadrant
    // empty: the legend goes there.
    drawLegend(cairo, cr, p.left + p.width - 10, p.top + p.height - 10, true, "level", legend);
}

// Picks the first step in the list that splits 0..maxValue into at most 5 intervals, then lists
// ticks from 0 up to maxValue, with a 1e-9 relative tolerance so that summing steps does not drop
// the last tick. For 200 ms: step 20 gives 10 intervals, step 50 gives 4, so the ticks are 0, 50,
// 100, 150, 200 with 0 decimals. Past 5000 the step stays 1000 and more ticks result. A step of
// 0.25 needs 2 decimals.
std::vector<double> niceTicks(double maxValue, int* decimals) {
    const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    double step = steps[sizeof steps / sizeof steps[0] - 1];
    for (double s : steps) {
        if (maxValue / s <= 5.0) {
            step = s;
            break;
        }
    }
    *decimals = step >= 1.0 ? 0 : (step >= 0.1 ? (step == 0.25 ? 2 : 1) : (step >= 0.01 ? 2 : 3));
    std::vector<double> ticks;
    for (double t = 0.0; t <= maxValue * (1.0 + 1e-9); t += step) ticks.push_back(t);
    return ticks;
}

void drawWaveformPanel(const CairoFunctions& cairo, cairo_t* cr, const Panel& frame, const PlotData& data) {
    // A copy, so the ranges can be replaced with ones derived from the data.
    Panel p = frame;
    const double rate = static_cast<double>(data.sampleRate);
    // For example, 9600 samples at 48000 Hz span 200 ms.
    const double durationMs = 1000.0 * static_cast<double>(data.before.size()) / rate;

    float peak = 0.0f;
    // Peak ignores non-finite samples, so one NaN or infinity does not flatten the scale.
    for (float v : data.before) if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    for (float v : data.after) if (std::isfinite(v)) peak = std::max(peak, std::fabs(v));
    // Headroom above the signal keeps the legend off the waveform.
    const double span = peak > 0.0f ? std::min(4.0, std::max(0.01, static_cast<double>(peak) * 1.45)) : 1.0;
    int yDecimals = 0;
    std::vector<double> positive = niceTicks(span, &yDecimals);
    std::vector<double> yTicks;
    // The negative ticks mirror the positive ones in reverse, skipping 0 so it appears once: 0,
    // 0.2, 0.4 becomes -0.4, -0.2, 0, 0.2, 0.4.
    for (auto it = positive.rbegin(); it != positive.rend(); ++it) if (*it > 0.0) yTicks.push_back(-*it);
    yTicks.insert(yTicks.end(), positive.begin(), positive.end());
    p.yMin = -span;
    p.yMax = span;
    p.xMin = 0.0;
    p.xMax = durationMs;
    int xDecimals = 0;
    const std::vector<double> xTicks = niceTicks(durationMs, &xDecimals);

    const std::string title = "Waveform, channel " + std::to_string(data.channel + 1);
    drawAxes(cairo, cr, p, xTicks, yTicks, xDecimals, yDecimals, "time (ms)", "amplitude", title);
    std::vector<double> xs(data.before.size());
    // Sample times in milliseconds, matching the x range.
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = 1000.0 * static_cast<double>(i) / rate;
    // The input on top, thin, so that where the effect leaves a sample
    // alone both lines stay visible.
    drawSeries(cairo, cr, p, xs, data.after, kAfterColour, 2.0, false);
    drawSeries(cairo, cr, p, xs, data.before, kBeforeColour, 1.0, false);
    // The legend goes top-left inside the panel, in the headroom that span leaves above the
    // signal.
    drawLegend(cairo, cr, p.left + 10, p.top + 10, false, "",
               {{"before: " + data.source, kBeforeColour, 2.0, false},
                {data.afterLabel, kAfterColour, 2.0, false}});
}

// Where cairo's PNG bytes go, and the errno of the write that failed.
struct PngSink {
    int fd;
    int error;
};

// The cairo write callback. It loops over partial writes and retries on EINTR. A write that
// returns 0 is recorded as ENOSPC so sink->error is never left at 0 on failure; the errno is kept
// because cairo's status only says that writing failed.
cairo_status_t writeToFd(void* closure, const unsigned char* bytes, unsigned int length) {
    PngSink* sink = static_cast<PngSink*>(closure);
    while (length > 0) {
        const ssize_t n = ::write(sink->fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->error = n < 0 ? errno : ENOSPC;
            return CAIRO_STATUS_WRITE_ERROR;
        }
        bytes += n;
        length -= static_cast<unsigned int>(n);
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Drawing and the status check come before the output is opened, so a drawing failure leaves no
// file behind. Cairo keeps an error on the context once one occurs, so the single status() check
// covers every drawing call before it.
Status preparePlot(const std::string& path, const PlotData& data, std::unique_ptr<PendingFile>* out) {
    std::string loadError;
    const CairoFunctions* loaded = loadCairo(&loadError);
    if (loaded == nullptr) return Status::failure(kExitFailure, "cannot draw the picture: " + loadError);
    const CairoFunctions& cairo = *loaded;
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo.image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight), cairo.surface_destroy);
    std::unique_ptr<cairo_t, void (*)(cairo_t*)> context(cairo.create(surface.get()), cairo.destroy);
    cairo_t* cr = context.get();
    // RGB24 has no alpha, so the background is painted opaque white before anything else.
    cairo.set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo.paint(cr);

    // Layout, in pixels of the 800 x 500 picture:
    //   with a waveform   transfer panel 70..400 | waveform panel 490..780
    //   curves only       one transfer panel 200..600
    //   both              plot areas from y 48 to 432, labels below
    const double top = 48.0, height = 384.0;
    if (data.before.empty()) {
        drawTransferPanel(cairo, cr, Panel{200.0, top, 400.0, height, -2.0, 2.0, -2.0, 2.0}, data);
    } else {
        drawTransferPanel(cairo, cr, Panel{70.0, top, 330.0, height, -2.0, 2.0, -2.0, 2.0}, data);
        drawWaveformPanel(cairo, cr, Panel{490.0, top, 290.0, height, 0.0, 1.0, -1.0, 1.0}, data);
    }
    if (cairo.status(cr) != CAIRO_STATUS_SUCCESS) {
        return Status::failure(kExitFailure, std::string("cannot draw the picture: ") +
                                                 cairo.status_to_string(cairo.status(cr)));
    }

    std::unique_ptr<PendingFile> pending;
    if (path == "-") {
        // Anything buffered in stdio goes out before the PNG bytes, which are written straight to
        // the descriptor.
        std::fflush(stdout);
        pending = PendingFile::standardOutput();
    } else {
        const Status status = PendingFile::create(path, &pending);
        if (!status.ok()) return status;
    }
    PngSink sink = {pending->fd(), 0};
    const cairo_status_t written = cairo.surface_write_to_png_stream(surface.get(), writeToFd, &sink);
    if (written != CAIRO_STATUS_SUCCESS) {
        // The message prefers the system error that writeToFd recorded and otherwise uses cairo's
        // own status text.
        const std::string where = path == "-" ? "standard output" : "'" + path + "'";
        return Status::failure(kExitOutput, "write error on " + where + ": " +
                                                (sink.error != 0 ? std::strerror(sink.error)
                                                                 : cairo.status_to_string(written)));
    }
    // On failure pending is destroyed unpublished, which per the header removes it.
    const Status status = pending->complete();
    if (!status.ok()) return status;
    *out = std::move(pending);
    return Status::success();
}

Status writePlot(const std::string& path, const PlotData& data) {
    std::unique_ptr<PendingFile> pending;
    const Status status = preparePlot(path, data, &pending);
    // publish() is reached only on success, when pending is set.
    return status.ok() ? pending->publish() : status;
}

// Does nothing unless KLOR_SANITIZER_BUILD is defined.
void releasePlotCaches() {
#ifdef KLOR_SANITIZER_BUILD
    releaseCairoCaches();
#endif
}

}  // namespace klorfx
