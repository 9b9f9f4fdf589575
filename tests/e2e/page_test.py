#!/usr/bin/python3
"""The collector's page in a real browser.

Runs the real daemon (/usr/sbin/collectd) with the built write_vorlan and
taskwatch plug-ins and the daemon's cpu, memory and load plug-ins against
vorlan-collector with its page on, and drives headless Chromium (Debian's
chromium and chromium-driver, through python3-selenium) over it: the page
loads, the cpu and taskwatch plots gain points, the filter narrows them, a
process whose name is markup shows as text, and the writer's own panel
shows its queue rising during a collector outage and falling after, and a
writer's delivery health (posted straight to the collector) as a badge,
figures and plots. Ends with a screenshot. Every wait is bounded; nothing
leaves loopback.

Run by ctest (labels e2e and page) with the paths of what it needs:
  page_test.py --collector PATH --write-vorlan PATH --taskwatch PATH
               --daemon PATH --daemon-plugins DIR --work DIR --screenshot FILE
               [--keep]  (keep the work directory after a success too)
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError as e:  # the test command's install step brings it
    sys.exit(f"page_test: python3-selenium is missing ({e}): run `bash scripts/deps.sh test`")

ARGS = None
TOKEN = "page-test-token"
HOST = "page-e2e"
# At most 15 characters: the kernel cuts a process name there.
ODD_NAME = "<b>tw&amp;<br>"  # no "/": the daemon makes it "_" in the plugin instance
# Posted straight to the collector: markup in a host name and a dimension.
INJECTED_HOST = "<img src=x onerror=\"window.pwned=1\">"
INJECTED_DIM = "<script>window.pwned=2</script>"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
OUTAGE_S = 6
# A writer that reports its delivery health, posted straight to the
# collector: the daemon's own writer may not report it.
HEALTH_HOST = "page-health"


def wait_for(what, check, limit, step=0.2):
    """Polls check() until it returns something true; fails after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {limit} s: {what}")
        time.sleep(step)


def die_with_parent():
    # PR_SET_PDEATHSIG: a child of a test that dies is not left behind.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)


def start(argv, log):
    with open(log, "ab") as out:
        return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=die_with_parent)


def read(path):
    with open(path) as f:
        return f.read()


def stop(proc, grace=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def http(url, method="GET", data=None, headers=None):
    """(status, headers, body) of one request; HTTP errors are answers too."""
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.headers, res.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class PageTest(unittest.TestCase):
    """One daemon, one collector and one browser for the whole class: the
    steps build on each other (points first, then the filter, the outage)."""

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.work = ARGS.work
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.procs = []
        cls.driver = None
        try:
            cls._start_all()
        except BaseException:
            cls._stop_all()
            raise
        print(f"page_test: the daemon, the collector and the browser started in {time.monotonic() - started:.1f} s",
              file=sys.stderr)

    @classmethod
    def _start_all(cls):
        w = cls.work
        # The process with markup for a name, for taskwatch to sample.
        cls.odd = start([sys.executable, "-c",
                         "import sys, time\n"
                         "open('/proc/self/comm', 'w').write(sys.argv[1])\n"
                         "time.sleep(600)\n", ODD_NAME], f"{w}/odd.log")
        cls.procs.append(cls.odd)
        wait_for("the odd process renamed itself",
                 lambda: read(f"/proc/{cls.odd.pid}/comm").rstrip("\n") == ODD_NAME, 10)

        ready = f"{w}/collector.ready"
        cls.collector = start([ARGS.collector, "--port", "0", "--control-port", "0", "--page-port", "0",
                               "--token", TOKEN, "--format", "json", "--ready-file", ready],
                              f"{w}/collector.log")
        cls.procs.append(cls.collector)
        wait_for("the collector's ready file", lambda: os.path.exists(ready) or cls.collector.poll() is not None, 15)
        if not os.path.exists(ready):
            raise AssertionError("the collector stopped:\n" + read(f"{w}/collector.log"))
        ports = json.loads(read(ready))
        cls.http_port, cls.control_port, cls.page_port = ports["http"], ports["control"], ports["page"]
        cls.page = f"http://127.0.0.1:{cls.page_port}/"

        # The daemon loads only regular files from its PluginDir.
        plugins = f"{w}/plugins"
        os.makedirs(plugins)
        for so in [ARGS.write_vorlan, ARGS.taskwatch] + [f"{ARGS.daemon_plugins}/{p}.so" for p in ("cpu", "memory", "load")]:
            shutil.copy(so, plugins)
        conf = f"""Hostname "{HOST}"
FQDNLookup false
BaseDir "{w}"
PIDFile "{w}/collectd.pid"
PluginDir "{plugins}"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin taskwatch
<Plugin taskwatch>
  WhiteList "^<b>tw"
  WhiteList "^collectd$"
</Plugin>
<LoadPlugin write_vorlan>
  FlushInterval 1
</LoadPlugin>
<Plugin write_vorlan>
  Server "127.0.0.1"
  Port "{cls.http_port}"
  Token "{TOKEN}"
  SSL false
  PostTimeout 1
  Timeout 2
  RetryMaxDelay 2
</Plugin>
"""
        with open(f"{w}/collectd.conf", "w") as f:
            f.write(conf)
        cls.daemon = start([ARGS.daemon, "-f", "-C", f"{w}/collectd.conf"], f"{w}/daemon.log")
        cls.procs.append(cls.daemon)

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        # Without the background-networking flags a closed network refuses
        # the browser's own connections and it stalls.
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1400,1300", f"--user-data-dir={w}/chromium"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=f"{w}/chromedriver.log"), options=options)
        cls.driver.set_script_timeout(10)
        cls.driver.get(cls.page)

    @classmethod
    def _stop_all(cls):
        if cls.driver is not None:
            try:
                # The whole page, for a failure's reader.
                height = cls.driver.execute_script("return document.documentElement.scrollHeight")
                cls.driver.set_window_size(1400, min(height + 100, 12000))
                cls.driver.get_screenshot_as_file(f"{cls.work}/whole-page.png")
                cls.driver.quit()
            except Exception:
                pass
        for p in reversed(cls.procs):
            stop(p)

    @classmethod
    def tearDownClass(cls):
        started = time.monotonic()
        cls._stop_all()
        print(f"page_test: stopped everything in {time.monotonic() - started:.1f} s", file=sys.stderr)

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print(f"page_test: {self.id().rsplit('.', 1)[-1]} took {time.monotonic() - self.started:.1f} s", file=sys.stderr)

    # --- helpers ------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def cards(self, section="#all"):
        """Every card of a section: its data attributes and whether it shows."""
        return self.js("""
            return [...document.querySelectorAll(arguments[0] + ' .card')].map((c) => ({
              host: c.dataset.host, plugin: c.dataset.plugin, metric: c.dataset.metric, own: c.dataset.own,
              series: Number(c.dataset.series || 0), points: Number(c.dataset.points || 0),
              shown: c.offsetParent !== null}));""", section)

    def points_of(self, metric_prefix):
        """Points plotted in the shown cards of the host whose metric starts so."""
        return sum(c["points"] for c in self.cards()
                   if c["shown"] and c["host"] == HOST and c["metric"].startswith(metric_prefix))

    def own_chart(self, title):
        return self.own_chart_of(HOST, title)

    def own_chart_of(self, host, title):
        """The datasets of one chart of a host's writer panel (no block), as Chart.js holds them."""
        return self.js("""
            const card = [...document.querySelectorAll('#own .own-host')]
                .find((h) => h.dataset.host === arguments[1] && h.dataset.block === '')
                ?.querySelector(`.card[data-own="${CSS.escape(arguments[0])}"]`);
            const chart = card && Chart.getChart(card.querySelector('canvas'));
            return chart ? chart.data.datasets.map((d) => ({label: d.label, data: d.data.map((p) => [p.x, p.y])})) : null;
            """, title, host)

    def control(self, path):
        status, _, body = http(f"http://127.0.0.1:{self.control_port}/control/{path}", method="POST")
        self.assertEqual(status, 200, body)

    def severe_logs(self):
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def post_events(self, events):
        status, _, body = http(f"http://127.0.0.1:{self.http_port}/services/collector", method="POST",
                               data="".join(json.dumps(e) for e in events).encode(),
                               headers={"Authorization": f"Vorlan {TOKEN}"})
        self.assertEqual(status, 200, body)

    def own_readout(self, host, block=""):
        """The writer's panel of a host: its figures by key (the state as its
        badge's word, data-state, class and note), the health grid's class and
        which of its charts show; None before the panel exists."""
        r = self.js("""
            const p = [...document.querySelectorAll('#own .own-host')]
                .find((h) => h.dataset.host === arguments[0] && h.dataset.block === arguments[1]);
            if (!p) return null;
            const items = [...p.querySelectorAll('.item')].map((i) => [i.dataset.key, i.querySelector('.v').textContent]);
            const badge = p.querySelector('.badge');
            const note = p.querySelector('.stale-note');
            return {items, badge: badge && {word: badge.textContent, state: badge.dataset.state,
                                            color: getComputedStyle(badge).backgroundColor,
                                            stale: badge.classList.contains('stale'), note: note && note.textContent},
                    health_grid: p.querySelector('.own-grid').classList.contains('health'),
                    shown: [...p.querySelectorAll('.card')].filter((c) => !c.hidden).map((c) => c.dataset.own)};
            """, host, block)
        if r:  # the order of the figures is kept apart: the driver sorts an object's keys
            r["keys"] = [k for k, _ in r["items"]]
            r["items"] = dict(r["items"])
        return r

    def set_filter(self, text):
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        if text:
            box.send_keys(text)

    # --- the steps ------------------------------------------------------------

    def test_1_serves_the_page_on_loopback_with_its_own_files(self):
        status, headers, body = http(self.page)
        self.assertEqual(status, 200)
        self.assertIn(b"<title>vorlan-collector", body)
        csp = headers.get("Content-Security-Policy", "")
        self.assertIn("script-src 'self'", csp)
        self.assertIn("connect-src 'self'", csp)
        self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        # Chart.js comes from the Debian package, through the collector.
        status, _, body = http(self.page + "chart.js")
        self.assertEqual(status, 200)
        with open("/usr/share/javascript/chart.js/chart.min.js", "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(http(self.page + "api/changes?since=x")[0], 400)
        self.assertEqual(http(self.page + "nothing-here")[0], 404)
        # A name that is not loopback's: a rebinding web site gets nothing.
        self.assertEqual(http(self.page, headers={"Host": f"attacker.example:{self.page_port}"})[0], 403)
        self.assertIn(f"page on http://127.0.0.1:{self.page_port}/", read(f"{self.work}/collector.log"))

    def test_2_cpu_and_taskwatch_plots_gain_points(self):
        d = self.driver
        wait_for("the page says it is live", lambda: "live" in d.find_element(By.ID, "status").text, 20)
        wait_for("cpu and taskwatch cards with points",
                 lambda: self.points_of("cpu.") > 0 and self.points_of("taskwatch.") > 0, 30)
        cpu, tasks = self.points_of("cpu."), self.points_of("taskwatch.")
        wait_for("more cpu and taskwatch points", lambda: self.points_of("cpu.") > cpu and self.points_of("taskwatch.") > tasks, 15)
        # The cards are grouped by host and plug-in.
        plugins = self.js(f"""return [...document.querySelectorAll('#all .host[data-host="{HOST}"] .plugin')]
                              .map((p) => p.dataset.plugin);""")
        for p in ("cpu", "load", "memory", "taskwatch", "write_vorlan"):
            self.assertIn(p, plugins)
        self.assertEqual(self.severe_logs(), [], "the browser reported errors")

    def test_3_filter_narrows_the_plots(self):
        wait_for("cards", lambda: len(self.cards()) > 10, 30)
        everything = [c for c in self.cards() if c["shown"]]
        self.addCleanup(self.set_filter, "")  # the later steps see every card
        self.set_filter("cpu.user")
        shown = wait_for("the filter applied", lambda: (lambda s: s if len(s) < len(everything) else None)(
            [c for c in self.cards() if c["shown"]]), 5)
        self.assertIn("cpu.user", {c["metric"] for c in shown})
        for c in shown:
            self.assertIn("cpu.user", c["metric"])  # cpu.user and taskwatch.cpu.user_time

        # A dimension picks one process's series out of a card (the odd
        # process: other tests on the machine may run daemons too).
        self.set_filter("taskwatch.cpu.percent process_name=<b>tw")
        shown = wait_for("the filter applied", lambda: (lambda s: s if len(s) == 1 else None)(
            [c for c in self.cards() if c["shown"]]), 5)
        self.assertEqual(shown[0]["metric"], "taskwatch.cpu.percent")
        self.assertEqual(shown[0]["series"], 1)
        self.assertIn("1 of", self.driver.find_element(By.ID, "filter-count").text)

        self.set_filter("")
        wait_for("every card back", lambda: len([c for c in self.cards() if c["shown"]]) >= len(everything), 5)

    def test_4_a_process_named_with_markup_shows_as_text(self):
        # taskwatch's table: the odd process, its name as the kernel has it.
        cell = wait_for("the odd process in taskwatch's table", lambda: self.js(
            """const row = document.querySelector('#tasks tr[data-pid="' + arguments[0] + '"]');
               return row && {text: row.cells[0].textContent, children: row.cells[0].childElementCount,
                              user: row.cells[2].textContent};""", str(self.odd.pid)), 20)
        self.assertEqual(cell["text"], ODD_NAME)
        self.assertEqual(cell["children"], 0)
        self.assertEqual(self.js("return document.querySelectorAll('#tasks b').length"), 0)
        # ... and the daemon itself, sampled beside it.
        rows = self.js("return [...document.querySelectorAll('#tasks tbody tr')].map((r) => r.cells[0].textContent)")
        self.assertIn("collectd", rows)
        self.assertEqual(self.severe_logs(), [], "the browser reported errors")

    def test_5_own_panel_shows_the_queue_rise_and_drain(self):
        wait_for("the writer's queue chart", lambda: self.own_chart("Queue (batches)"), 20)
        start = time.time()
        self.control(f"answer?status=503&seconds={OUTAGE_S}")
        end = start + OUTAGE_S

        def memory_points():
            sets = self.own_chart("Queue (batches)") or []
            return next((d["data"] for d in sets if d["label"] == "memory"), [])

        # The values read during the outage arrive after it, with their times.
        def drained():
            pts = memory_points()
            during = [y for x, y in pts if start + 1 <= x <= end]
            after = [y for x, y in pts if x >= end + 2]
            return (during, after) if during and max(during) >= 3 and after and after[-1] <= 1 else None

        during, after = wait_for("the queue rising during the outage and falling after", drained, OUTAGE_S + 30)
        self.assertLess(after[-1], max(during))
        # Nothing was lost: the readout has no drop.
        readout = self.js("""const p = [...document.querySelectorAll('#own .own-host')].find((h) => h.dataset.host === arguments[0]);
                             return Object.fromEntries([...p.querySelectorAll('.item')].map((i) =>
                               [i.dataset.key, i.querySelector('.v').textContent]));""", HOST)
        self.assertEqual(readout["dropped"], "none in view")
        self.assertRegex(readout["last successful send"], r"^\d\d:\d\d:\d\dZ")

        # The daemon's own health tells the same story: its values of the
        # outage arrive after it, the backlog's age rose while the collector
        # refused, and once it is through nothing waits; the badge stays
        # degraded for the minute in which a refusal is remembered.
        seen = {}

        def health_told():
            r = self.own_readout(HOST)
            chart = {d["label"]: d["data"] for d in (self.own_chart_of(HOST, "Live lag and backlog age (seconds)") or [])}
            aged = [y for x, y in chart.get("backlog age", []) if start + 2 <= x <= end + 1]
            seen.update(readout=r, aged=aged)
            done = r and r["badge"] and r["items"]["backlog age"] == "none waits"
            return (r, aged) if done and aged and max(aged) >= 2 else None

        try:
            r, aged = wait_for("the daemon's health: the backlog aging in the outage, none after it", health_told, 30)
        except AssertionError as e:
            raise AssertionError(f"{e}; last seen: {seen}")
        self.assertTrue(r["health_grid"], r)
        self.assertEqual(r["keys"][:4], ["state", "live lag", "backlog age", "in flight"])
        self.assertEqual((r["badge"]["word"], r["badge"]["state"]), ("degraded", "1"), r)
        self.assertLessEqual(max(aged), OUTAGE_S + 3)

        self.screenshot()
        self.assertEqual(self.severe_logs(), [], "the browser reported errors")

    def screenshot(self):
        """The screenshot for docs/collector.md, from the top of the page."""
        time.sleep(1)
        self.js("window.scrollTo(0, 0)")
        self.driver.get_screenshot_as_file(f"{self.work}/collector-page.png")
        shutil.copy(f"{self.work}/collector-page.png", ARGS.screenshot)
        print(f"page_test: screenshot in {ARGS.screenshot}", file=sys.stderr)

    def test_6_writer_health_shows_as_a_badge_figures_and_plots(self):
        # A writer's story, one report a second: delivering, an outage of 90 s
        # (degraded at first, failing after a minute), the backlog draining
        # while live batches go first, and delivering again. Each part is
        # posted alone, and the badge and figures must follow it: 0, 2, 1, 0.
        base = time.time()

        def own(t, name, value, host=HEALTH_HOST, block=""):
            return {"time": round(t, 2), "host": host, "event": "metric",
                    "fields": {"metric_name": "write_vorlan." + (block + "." if block else "") + name,
                               "metric_type": "write_vorlan", "_value": value}}

        def reports(first, last, at):
            """Reports from base+first to base+last seconds; at(t) gives their values."""
            out = []
            for t in range(first, last + 1):
                v = at(t)
                out += [own(base + t, "gauge.delivery_state", v["state"]),
                        own(base + t, "duration.live_lag.seconds", v["lag"]),
                        own(base + t, "duration.backlog_age.seconds", v["backlog"]),
                        own(base + t, "requests.in_flight", v["flight"]),
                        own(base + t, "queue_length.memory", v["queue"]),
                        own(base + t, "queue_length.spool", 0),
                        own(base + t, "bytes.memory", v["queue"] * 4096),
                        own(base + t, "bytes.spool", 0),
                        own(base + t, "total_events.sent", v["sent"]),
                        own(base + t, "duration.since_last_success.seconds", v["since"])]
            return out

        delivering = lambda t: dict(state=0, lag=1, backlog=0, flight=1, queue=0, sent=80, since=0.5)
        outage = lambda t: dict(state=1 if t < -60 else 2, lag=t + 122, backlog=t + 121, flight=1,
                                queue=(t + 121) // 2, sent=0, since=t + 121)
        draining = lambda t: dict(state=1, lag=2, backlog=5 + (-11 - t) * 4.5, flight=4, queue=(-11 - t) * 2 + 1,
                                  sent=400, since=0.5)
        parts = [
            ("delivering", -150, -121, delivering, {"state": ("ok", "0"), "live lag": "1 s", "backlog age": "none waits",
                                                    "in flight": "1 request"}),
            ("the outage", -120, -31, outage, {"state": ("failing", "2"), "live lag": "91 s",
                                               "backlog age": "90 s", "in flight": "1 request"}),
            ("the backlog draining", -30, -11, draining, {"state": ("degraded", "1"), "live lag": "2 s",
                                                          "backlog age": "5 s", "in flight": "4 requests"}),
            ("delivering again", -10, 0, delivering, {"state": ("ok", "0"), "live lag": "1 s",
                                                      "backlog age": "none waits", "in flight": "1 request"}),
        ]
        colors = {}
        for name, first, last, at, want in parts:
            with self.subTest(part=name):
                # The last part ends now, so that its state is fresh.
                self.post_events(reports(first, last if last < 0 else int(time.time() - base), at))
                word, data_state = want["state"]

                def shows():
                    r = self.own_readout(HEALTH_HOST)
                    return r if r and r["badge"] and (r["badge"]["word"], r["badge"]["state"]) == (word, data_state) else None

                r = wait_for(f"the badge saying {word}", shows, 10, step=0.1)
                # Reports that ended more than 10 s ago are marked as old.
                self.assertEqual(r["badge"]["stale"], last < 0, r)
                for key in ("live lag", "backlog age", "in flight"):
                    self.assertEqual(r["items"][key], want[key], key)
                self.assertEqual(r["keys"][:4], ["state", "live lag", "backlog age", "in flight"])
                colors[word] = r["badge"]["color"]
        self.assertEqual(len(set(colors.values())), 3, f"one colour for each state: {colors}")

        r = self.own_readout(HEALTH_HOST)
        self.assertTrue(r["health_grid"])
        self.assertIn("Live lag and backlog age (seconds)", r["shown"])
        self.assertIn("Requests in flight", r["shown"])
        chart = {d["label"]: d["data"] for d in self.own_chart_of(HEALTH_HOST, "Live lag and backlog age (seconds)")}
        self.assertEqual(sorted(chart), ["backlog age", "live lag"])
        self.assertGreaterEqual(max(y for _, y in chart["backlog age"]), 90)
        self.assertGreaterEqual(len(chart["live lag"]), 150)
        flight = self.own_chart_of(HEALTH_HOST, "Requests in flight")
        self.assertEqual(max(y for _, y in flight[0]["data"]), 4)
        self.screenshot()

        # An older writer, without these values: its panel as before.
        self.post_events([own(base, "queue_length.memory", 2, host="page-older"),
                          own(base, "total_events.sent", 10, host="page-older")])
        r = wait_for("the older writer's panel", lambda: self.own_readout("page-older"), 10, step=0.1)
        self.assertEqual(r["keys"], ["in memory", "in the spool", "sent", "dropped", "last successful send"])
        self.assertIsNone(r["badge"])
        self.assertFalse(r["health_grid"])
        self.assertEqual(r["shown"], ["Queue (batches)", "Events per second: sent and dropped"])

        # A second block of the same host has a panel of its own; a state
        # last reported minutes ago says how old it is.
        self.post_events([own(time.time(), "gauge.delivery_state", 1, block="copy"),
                          own(time.time(), "requests.in_flight", 3, block="copy"),
                          own(base - 200, "gauge.delivery_state", 2, host="page-stale")])
        r = wait_for("the block's panel", lambda: self.own_readout(HEALTH_HOST, "copy"), 10, step=0.1)
        self.assertEqual((r["badge"]["word"], r["items"]["in flight"]), ("degraded", "3 requests"))
        self.assertEqual(self.own_readout(HEALTH_HOST)["badge"]["word"], "ok")
        r = wait_for("the old state's panel", lambda: self.own_readout("page-stale"), 10, step=0.1)
        self.assertEqual(r["badge"]["word"], "failing")
        self.assertTrue(r["badge"]["stale"])
        self.assertRegex(r["badge"]["note"], r"^no report for \d+ min \d+ s$")
        self.assertEqual(self.severe_logs(), [], "the browser reported errors")

    def test_7_markup_posted_to_the_collector_shows_as_text(self):
        # In a host name and a dimension, straight to the collector (after
        # the screenshot, which shows the daemon's values alone). How long
        # it takes to show is printed.
        event = {"time": round(time.time(), 2), "host": INJECTED_HOST, "event": "metric",
                 "fields": {"metric_name": "inject.value", "metric_type": "inject", "_value": 1,
                            "note": INJECTED_DIM}}
        sent = time.monotonic()
        status, _, body = http(f"http://127.0.0.1:{self.http_port}/services/collector", method="POST",
                               data=json.dumps(event).encode(), headers={"Authorization": f"Vorlan {TOKEN}"})
        self.assertEqual(status, 200, body)
        heading = wait_for("the injected host's heading", lambda: self.js(
            """const g = [...document.querySelectorAll('#all .host')].find((h) => h.dataset.host === arguments[0]);
               return g && g.querySelector('.host-name .name').textContent;""", INJECTED_HOST), 10, step=0.05)
        print(f"\npage_test: an event shows on the page {time.monotonic() - sent:.2f} s after it was posted",
              file=sys.stderr)
        self.assertEqual(heading, INJECTED_HOST)
        self.assertIsNone(self.js("return window.pwned === undefined ? null : window.pwned"))
        self.assertEqual(self.js("return document.images.length"), 0)
        self.assertEqual(self.js("return document.querySelectorAll('main script').length"), 0)
        labels = self.js("""const card = [...document.querySelectorAll('#all .card')].find((c) => c.dataset.host === arguments[0]);
                            return Chart.getChart(card.querySelector('canvas')).data.datasets.map((d) => d.label);""",
                         INJECTED_HOST)
        self.assertEqual(labels, ["note=" + INJECTED_DIM])
        self.assertEqual(self.severe_logs(), [], "the browser reported errors")

    def test_8_history_bounds_and_bad_options(self):
        # The store says what it holds and what it dropped.
        d = json.loads(http(self.page + "api/changes")[2])
        self.assertTrue(d["reset"])
        self.assertEqual(d["limits"], {"series": 1000, "points": 1000})
        self.assertGreater(d["counts"]["series"], 20)
        store = self.driver.find_element(By.ID, "store").text
        self.assertIn("dropped: none", store)

        for argv, want in [
            (["--page-series", "0", "--page-port", "0"], "bad value for --page-series: 0"),
            (["--page-points", "1", "--page-port", "0"], "bad value for --page-points: 1"),
            (["--page-listen", "localhost", "--page-port", "0"], "bad value for --page-listen: localhost"),
            (["--page-series", "10"], "the --page-* options need --page-port N"),
            (["--page-port", "0", "--page-chartjs", f"{self.work}/none.js"],
             f"cannot read the charting library {self.work}/none.js: No such file or directory (install libjs-chart.js"),
        ]:
            with self.subTest(argv=argv):
                r = subprocess.run([ARGS.collector, "--token", "t", "--port", "0"] + argv, capture_output=True,
                                   text=True, timeout=20)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(want, r.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for opt in ("--collector", "--write-vorlan", "--taskwatch", "--daemon", "--daemon-plugins", "--work", "--screenshot"):
        parser.add_argument(opt, required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work directory after a success")
    ARGS, rest = parser.parse_known_args()
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            sys.exit(f"page_test: {path} is missing: run `bash scripts/deps.sh test` (chromium, chromium-driver)")
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    if result.wasSuccessful() and not ARGS.keep:
        shutil.rmtree(ARGS.work, ignore_errors=True)
    else:
        print(f"page_test: logs, configuration and screenshot kept in {ARGS.work}", file=sys.stderr)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
