"""fwtool report --html: the report as one self-contained page.

Everything is inline (style sheet, charts as SVG, no script, no fonts or images
from anywhere): a station is often offline, and the page must open from a USB
stick as well. Figures a reader (or a test) looks for carry ids: runs, yield,
devices-per-hour, and each table row its step.
"""
from . import output, record

WIDTH = 640
BAR = 18


def esc(value):
    text = u"%s" % ("" if value is None else value)
    return (text.replace(u"&", u"&amp;").replace(u"<", u"&lt;").replace(u">", u"&gt;")
            .replace(u'"', u"&quot;").replace(u"'", u"&#39;"))


def _pct(value):
    return u"-" if value is None else u"%.1f %%" % value


STYLE = u"""
body { font: 14px/1.4 sans-serif; margin: 24px; color: #222; background: #fff; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 24px 0 8px; }
table { border-collapse: collapse; margin: 4px 0 12px; }
th, td { border: 1px solid #ccc; padding: 3px 8px; text-align: left; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.ok { color: #1a7f37; } .failed, .interrupted { color: #b42318; }
.figures td:first-child { font-weight: bold; }
svg text { font: 11px sans-serif; fill: #222; }
.muted { color: #666; }
"""


def yield_chart(series):
    """Bars of the yield of each time bucket (height the yield, label its runs)."""
    buckets = [b for b in series]
    if not buckets:
        return u'<p class="muted">no finished runs</p>'
    height, top, left, bottom = 180, 16, 40, 34
    n = len(buckets)
    step = float(WIDTH - left - 10) / n
    parts = [u'<svg id="chart-yield" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             u'role="img" aria-label="yield over time">' % (WIDTH, height + top + bottom)]
    for pct in (0, 50, 100):
        y = top + height * (1 - pct / 100.0)
        parts.append(u'<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, y, WIDTH - 10, y))
        parts.append(u'<text x="%d" y="%.1f" text-anchor="end">%d%%</text>' % (left - 4, y + 4, pct))
    for i, b in enumerate(buckets):
        x = left + i * step + step * 0.15
        w = max(1.0, step * 0.7)
        if b["yield"] is not None:
            h = height * b["yield"] / 100.0
            colour = "#1a7f37" if b["yield"] >= 95 else ("#d4a017" if b["yield"] >= 80 else "#b42318")
            parts.append(u'<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="%s">'
                         u'<title>%s: %d of %d ok</title></rect>'
                         % (x, top + height - h, w, max(h, 1), colour, esc(b["from"]), b["ok"], b["runs"]))
            parts.append(u'<text x="%.1f" y="%.1f" text-anchor="middle">%d</text>'
                         % (x + w / 2, top + height - h - 3, b["runs"]))
        if n <= 12 or i % max(1, n // 6) == 0:
            parts.append(u'<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                         % (x + w / 2, top + height + 14, esc(b["from"][11:16])))
    parts.append(u'<text x="%d" y="%d">bucket start (UTC), bar: yield, label: runs</text>'
                 % (left, top + height + 30))
    parts.append(u"</svg>")
    return u"".join(parts)


def pareto_chart(failures):
    """Horizontal bars of each failure (most frequent first) and their cumulative share."""
    if not failures:
        return u'<p class="muted">no failures</p>'
    label_w, top = 260, 6
    most = max(f["count"] for f in failures)
    span = WIDTH - label_w - 150
    height = top + len(failures) * (BAR + 6) + 6
    parts = [u'<svg id="chart-pareto" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             u'role="img" aria-label="failure Pareto">' % (WIDTH, height)]
    for i, f in enumerate(failures):
        y = top + i * (BAR + 6)
        w = max(2.0, span * f["count"] / float(most))
        label = output.shown(u"%s %s: %s" % (f["kind"], f["step"] or "-", f["error"] or "-"))
        if len(label) > 42:
            label = label[:41] + u"\u2026"
        parts.append(u'<text x="%d" y="%d" text-anchor="end">%s</text>' % (label_w - 6, y + BAR - 5, esc(label)))
        parts.append(u'<rect x="%d" y="%d" width="%.1f" height="%d" fill="#b42318"><title>%s</title></rect>'
                     % (label_w, y, w, BAR, esc(label)))
        parts.append(u'<text x="%.1f" y="%d">%d (%.0f%%, cum. %.0f%%)</text>'
                     % (label_w + w + 4, y + BAR - 5, f["count"], f["share"], f["cumulative"]))
    parts.append(u"</svg>")
    return u"".join(parts)


def steps_chart(steps):
    """Per step a bar to its median and a whisker to its 95th percentile."""
    if not steps:
        return u'<p class="muted">no step durations</p>'
    label_w, top = 160, 6
    longest = max(s["p95"] for s in steps) or 1.0
    span = WIDTH - label_w - 130
    height = top + len(steps) * (BAR + 6) + 22
    parts = [u'<svg id="chart-steps" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             u'role="img" aria-label="step durations">' % (WIDTH, height)]
    for i, s in enumerate(steps):
        y = top + i * (BAR + 6)
        w = span * s["median"] / longest
        w95 = span * s["p95"] / longest
        parts.append(u'<text x="%d" y="%d" text-anchor="end">%s %s</text>'
                     % (label_w - 6, y + BAR - 5, esc(output.cut(s["kind"], 40)), esc(output.cut(s["step"], 40))))
        parts.append(u'<rect x="%d" y="%d" width="%.1f" height="%d" fill="#3b6fb6"/>'
                     % (label_w, y, max(w, 1.0), BAR))
        parts.append(u'<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#222"/>'
                     % (label_w + w, y + BAR // 2, label_w + max(w95, w), y + BAR // 2))
        parts.append(u'<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#222"/>'
                     % (label_w + w95, y + 3, label_w + w95, y + BAR - 3))
        parts.append(u'<text x="%.1f" y="%d">%.3fs / %.3fs</text>'
                     % (label_w + max(w95, w) + 6, y + BAR - 5, s["median"], s["p95"]))
    parts.append(u'<text x="%d" y="%d">bar: median, whisker: 95th percentile</text>'
                 % (label_w, height - 6))
    parts.append(u"</svg>")
    return u"".join(parts)


def group_chart(rows, chart_id, label_of):
    """Per station (or port) a bar of its first-pass yield by unit, or, where it
    has no units, of its runs' pass rate; the label says which."""
    rows = [r for r in rows if r["first_pass_yield"] is not None or r["pass_rate"] is not None]
    if not rows:
        return u'<p class="muted">no finished runs</p>'
    label_w, top = 200, 6
    span = WIDTH - label_w - 170
    height = top + len(rows) * (BAR + 6) + 22
    parts = [u'<svg id="%s" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             u'aria-label="yield by group">' % (chart_id, WIDTH, height)]
    for i, r in enumerate(rows):
        y = top + i * (BAR + 6)
        units = r["first_pass_yield"] is not None
        value = r["first_pass_yield"] if units else r["pass_rate"]
        w = max(1.0, span * value / 100.0)
        colour = "#1a7f37" if value >= 95 else ("#d4a017" if value >= 80 else "#b42318")
        parts.append(u'<text x="%d" y="%d" text-anchor="end">%s</text>' % (label_w - 6, y + BAR - 5, esc(output.cut(label_of(r)))))
        parts.append(u'<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' % (label_w, y, w, BAR, colour))
        parts.append(u'<text x="%.1f" y="%d">%.1f%% %s</text>' % (label_w + w + 4, y + BAR - 5, value,
                                                                   u"first-pass" if units else u"of runs"))
    parts.append(u'<text x="%d" y="%d">bar: first-pass yield by unit (else pass rate of runs)</text>'
                 % (label_w, height - 6))
    parts.append(u"</svg>")
    return u"".join(parts)


def group_table(rows, table_id, keys):
    out = [u'<table id="%s"><tr>%s<th>kind</th><th>runs</th><th>ok</th><th>failed</th><th>stopped</th>'
           u"<th>units</th><th>pass rate</th><th>first-pass yield</th><th>final yield</th></tr>"
           % (table_id, u"".join(u"<th>%s</th>" % esc(k) for k in keys))]
    for r in rows:
        out.append(u"<tr>%s<td>%s</td><td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%d</td>"
                   u"<td class=\"n\">%d</td><td class=\"n\">%d</td><td class=\"n\">%s</td><td class=\"n\">%s</td>"
                   u"<td class=\"n\">%s</td></tr>"
                   % (u"".join(u"<td>%s</td>" % esc(output.cut(r[k]) if r[k] is not None else "-") for k in keys),
                      esc(r["kind"]), r["runs"], r[record.OK], r[record.FAILED], r[record.INTERRUPTED], r["units"],
                      _pct(r["pass_rate"]), _pct(r["first_pass_yield"]), _pct(r["final_yield"])))
    out.append(u"</table>")
    return u"".join(out)


def page(summary, runs, command_for_all=None):
    """The page of `summary`, listing `runs` (the latest of the report's runs);
    `command_for_all` names the command that lists them all, for the rest."""
    s = summary
    f = s["filters"]
    shown = u", ".join(u"%s %s" % (k, esc(f[k])) for k in ("since", "until", "package", "station", "unit")
                       if f.get(k))
    dph = s["devices_per_hour"]
    out = [u'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
           u'<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'; '
           u'img-src data:">',
           u"<title>fwtool station report</title><style>%s</style></head><body>" % STYLE,
           u"<h1>Station report</h1>",
           u'<p class="muted">record %s%s; %s to %s</p>' % (esc(s.get("record")), u" (%s)" % shown if shown else u"",
                                                            esc(s["first"] or "-"), esc(s["last"] or "-")),
           u'<table class="figures">',
           u'<tr><td>runs</td><td class="n" id="runs">%d</td></tr>' % s["runs"]]
    for kind in ("device", "card"):
        k = s["kinds"][kind]
        out.append(u'<tr><td>%s runs</td><td class="n" id="%s-runs">%d</td><td>%d ok, %d failed, %d stopped or cut off%s;'
                   u' pass rate <span id="%s-pass-rate">%s</span></td></tr>'
                   % (kind, kind, k["runs"], k[record.OK], k[record.FAILED], k[record.INTERRUPTED],
                      u", %d running" % k[record.RUNNING] if k[record.RUNNING] else u"", kind, _pct(k["pass_rate"])))
        out.append(u'<tr><td>%s units</td><td class="n" id="%s-units">%d</td><td>first-pass yield '
                   u'<span id="%s-first-pass">%s</span>, final yield <span id="%s-final">%s</span>, '
                   u'%d retested (%d passed on a retest); %d runs without a serial</td></tr>'
                   % (kind, kind, k["units"], kind, _pct(k["first_pass_yield"]), kind, _pct(k["final_yield"]),
                      k["retested"], k["retest_passed"], k["without_serial"]))
    dev = s["kinds"]["device"]
    out += [u'<tr><td>first-pass yield (device units)</td><td class="n" id="yield">%s</td></tr>'
            % _pct(dev["first_pass_yield"]),
            u'<tr><td>devices per hour</td><td class="n" id="devices-per-hour">%s</td><td>of production time, '
            u'%.2f h</td></tr>' % (u"-" if dph is None else u"%.1f" % dph, s["production_hours"]),
            u"</table>",
            u"<h2>Yield over time</h2>", yield_chart(s["yield_over_time"]),
            u"<h2>Failures by step and text</h2>", pareto_chart(s["failures"])]
    if s["failures"]:
        out.append(u'<table id="failures"><tr><th>count</th><th>share</th><th>cumulative</th><th>kind</th>'
                   u"<th>step</th><th>text</th></tr>")
        for p in s["failures"]:
            out.append(u'<tr data-step="%s"><td class="n">%d</td><td class="n">%.1f %%</td><td class="n">%.1f %%</td>'
                       u"<td>%s</td><td>%s</td><td>%s</td></tr>"
                       % (esc(p["step"]), p["count"], p["share"], p["cumulative"], esc(p["kind"]),
                          esc(output.cut(p["step"] or "-")), esc(output.cut(p["error"] or "-"))))
        out.append(u"</table>")
    out += [u"<h2>By station</h2>", group_chart(s["by_station"], "chart-stations",
                                                lambda r: u"%s %s" % (r["station"], r["kind"])),
            group_table(s["by_station"], "by-station", ("station",)),
            u"<h2>By port</h2>", group_chart(s["by_port"], "chart-ports",
                                             lambda r: u"%s %s %s" % (r["station"], r["port"] or "-", r["kind"])),
            group_table(s["by_port"], "by-port", ("station", "port"))]
    out += [u"<h2>Step durations</h2>", steps_chart(s["steps"])]
    if s["steps"]:
        out.append(u'<table id="steps"><tr><th>kind</th><th>step</th><th>runs</th><th>median</th><th>95th '
                   u"percentile</th></tr>")
        for st in s["steps"]:
            out.append(u'<tr data-step="%s"><td>%s</td><td>%s</td><td class="n">%d</td><td class="n">%.3fs</td>'
                       u'<td class="n">%.3fs</td></tr>' % (esc(st["step"]), esc(st["kind"]), esc(st["step"]),
                                                          st["count"], st["median"], st["p95"]))
        out.append(u"</table>")
    out.append(u"<h2>Runs</h2>")
    more = s["runs"] - len(runs)
    if more > 0:
        out.append(u'<p id="more-runs">The last %d runs; %d earlier run%s not listed here%s.</p>'
                   % (len(runs), more, u" is" if more == 1 else u"s are",
                      u": <code>%s</code> lists every run as CSV" % esc(command_for_all) if command_for_all else u""))
    out.append(u'<table id="run-list"><tr><th>started (UTC)</th><th>kind</th><th>station</th>'
               u"<th>port</th><th>serial</th>"
               u"<th>device</th><th>identifier</th><th>package</th><th>outcome</th><th>result</th><th>step</th>"
               u"<th>code</th><th>text</th><th>seconds</th></tr>")
    for r in runs:
        out.append(u'<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td class="n">%s</td><td>%s</td>'
                   u'<td>%s</td><td class="%s">%s</td><td class="n">%s</td><td>%s</td><td class="n">%s</td><td>%s</td>'
                   u'<td class="n">%s</td></tr>'
                   % (esc(r["started"]), esc(r["kind"]), esc(output.cut(r["station"])),
                      esc(output.cut(r.get("port"))), esc(output.cut(r.get("serial"))), esc(r["device"]),
                      esc(output.cut(r["device_id"])),
                      esc((r["package_path"] or "").rsplit("/", 1)[-1]), esc(r["outcome"]), esc(r["outcome"]),
                      esc(r["result"]), esc(output.cut(r["failed_step"])), esc(r.get("failed_code")),
                      esc(output.cut(r["error"])),
                      u"-" if r["seconds"] is None else u"%.2f" % r["seconds"]))
    out.append(u"</table></body></html>\n")
    return u"\n".join(out)
