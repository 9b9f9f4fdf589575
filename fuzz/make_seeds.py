#!/usr/bin/env python3
"""Writes the seed corpus of the fuzzers into fuzz/corpus/<target>/.

The fuzzers read their input through libFuzzer's FuzzedDataProvider: texts
from the front (each ended by a backslash and one more byte, a backslash
doubled), numbers from the back. Each seed below is written in the order in
which its fuzzer consumes it, so that it means what its name says; should a
fuzzer change that order, its seeds stay valid inputs, only less to the
point. Run from the repository root: python3 fuzz/make_seeds.py
"""
import gzip
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


class Input:
    """FuzzedDataProvider, run backwards."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order consumed; stored reversed

    def text(self, s, max_len):
        b = s.encode("latin-1") if isinstance(s, str) else bytes(s)
        assert len(b) <= max_len, (len(b), max_len)
        self.front += b.replace(b"\\", b"\\\\")
        if len(b) < max_len:
            self.front += b"\\|"

    def int_range(self, lo, hi, v):
        rng, off, n = hi - lo, 0, 0
        while off < 64 and (rng >> off) > 0:
            n, off = n + 1, off + 8
        x = v - lo
        assert 0 <= x <= rng
        self.back += x.to_bytes(n, "big") if n else b""

    def boolean(self, b):
        self.int_range(0, 255, 1 if b else 0)

    def u8(self, v):
        self.int_range(0, 2**8 - 1, v)

    def u16(self, v):
        self.int_range(0, 2**16 - 1, v)

    def u32(self, v):
        self.int_range(0, 2**32 - 1, v)

    def u64(self, v):
        self.int_range(0, 2**64 - 1, v)

    def i32(self, v):
        self.int_range(-(2**31), 2**31 - 1, v)

    def i64(self, v):
        self.int_range(-(2**63), 2**63 - 1, v)

    def rest(self, b):
        """ConsumeRemainingBytes: the front's last text, as it is."""
        self.front += b

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def save(target, name, inp):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(inp.data())


# --- write_path -------------------------------------------------------------
RULES = ["cpu", "disk", "df", "interface", "memory", "load", "docker", "taskwatch"]
DS = {"counter": 0, "gauge": 1, "derive": 2, "absolute": 3}


def number(i, v):
    """any_double: eighths of an int32 (v * 8 must be whole)."""
    i.int_range(0, 7, 4)
    i.i32(int(v * 8))


def nan(i):
    i.int_range(0, 7, 0)


def write_seed(buffer_size, store_rates, lists, dims=(), switches=(True,) * 5):
    i = Input()
    i.boolean(buffer_size <= 4096)
    i.int_range(0, 4096 if buffer_size <= 4096 else 140000, buffer_size)
    i.boolean(store_rates)
    for s in switches:
        i.boolean(s)
    i.int_range(0, 3, len(dims))
    for key, value in dims:
        i.text(key, 127)
        i.text(value, 127)
    i.int_range(1, 8, len(lists))
    for host, plugin, pinst, typ, tinst, sources in lists:
        i.text(host, 127)
        i.boolean(plugin in RULES)
        if plugin in RULES:
            i.int_range(0, len(RULES) - 1, RULES.index(plugin))
        else:
            i.text(plugin, 127)
        i.text(pinst, 127)
        i.text(typ, 127)
        i.text(tinst, 127)
        i.boolean(False)  # the time: 1.7e9 s plus a few
        i.u16(25)
        i.int_range(0, 4, len(sources))
        i.int_range(0, 15, 5)  # the rates are there
        for name, kind, value, rate in sources:
            i.boolean(name == "value")
            if name != "value":
                i.text(name, 127)
            i.int_range(0, 3, DS[kind])
            if kind == "gauge":
                number(i, value) if value is not None else nan(i)
            elif kind == "derive":
                i.i64(value)
            else:
                i.u64(value)
            number(i, rate) if rate is not None else nan(i)
    return i


def write_path():
    save("write_path", "cpu-gauge-with-a-dimension", write_seed(4096, False, [
        ("web-1", "cpu", "0", "cpu", "user", [("value", "gauge", 12.5, None)])], dims=[("env", "prod")]))
    save("write_path", "taskwatch-process-values", write_seed(4096, False, [
        ("web-1", "taskwatch", "1234 root my (odd) proc", "cpu", "cpu.user_time", [("value", "derive", 4200, None)]),
        ("web-1", "taskwatch", "99 nobody sshd", "memory", "memory.rss_kb", [("value", "gauge", 1024, None)])]))
    save("write_path", "interface-rates-of-two-sources", write_seed(4096, True, [
        ("router", "interface", "eth0", "if_octets", "", [("rx", "derive", 10, 1.5), ("tx", "derive", 20, 2.5)]),
        ("router", "disk", "sda", "disk_ops", "", [("read", "counter", 3, 0.125), ("write", "absolute", 4, None)])]))
    hostile = "q\"b\\s\x01\x1f\x7f\xc3\xa9\xff\xe2\x82"
    save("write_path", "hostile-text-everywhere", write_seed(4096, False, [
        (hostile, "docker", hostile, "cpu", "network.rx." + hostile, [(hostile, "counter", 2**64 - 1, None)]),
        ("h" * 127, "p" * 127, "i" * 127, "t" * 127, "y" * 127, [("d" * 127, "derive", -(2**63), None)])],
        dims=[("k\"ey", "va\\lue\n")]))
    save("write_path", "small-buffer-sends-on-overflow", write_seed(700, False, [
        ("a", "df", "root", "df_complex", "free", [("value", "gauge", 1e6, None)]),
        ("b", "memory", "", "memory", "used", [("value", "gauge", 2.25, None)]),
        ("c", "load", "", "load", "", [("shortterm", "gauge", 0.5, None), ("midterm", "gauge", None, None),
                                        ("longterm", "gauge", 0.75, None)]),
        ("d", "other", "x", "y", "z", [("value", "gauge", -3, None)])], switches=(True, False, True, False, True)))
    # Escaped control bytes grow six times: with these global dimensions
    # every event takes 4.6 kB, and the batch outgrows one datagram and goes
    # out as several.
    wide = "\x01" * 127
    save("write_path", "batch-larger-than-a-datagram", write_seed(140000, False, [
        ("h", "p", "i", "t", "y", [("value", "gauge", 1, None)] * 4)] * 5, dims=[(wide, wide)] * 3))


# --- config -------------------------------------------------------------------
# fuzz/config.cpp's known_keys, in its order: a seed names a key by its index.
KEYS = ["dimension", "port", "token", "server", "cainfo", "capath", "batchsize", "buffersize", "posttimeout",
        "udpport", "timeout", "ssl", "verifyssl", "vorlanmetrictransform", "diskasdimensions",
        "interfaceasdimensions", "cpuasdimensions", "dfasdimensions", "storerates", "useudp", "queuelimit",
        "retrymaxdelay", "balance", "compress", "compresslevel", "reportstats", "spoollimit", "whitelist",
        "blacklist", "readio", "matchcommandline", "tokenfile", "clientcert", "clientkey", "clientkeypass",
        "proxy", "proxyuser", "proxypassfile", "header", "cgroupwhitelist", "cgroupblacklist", "readfd", "topcpu",
        "topmemory", "name"]
COUNTS = [1, 1, 1, 1, 1, 0, 2, 3]


class Block(list):
    """The options nested in an option, given as its last value."""


def option(i, key, *values, depth=0):
    nested = values[-1] if values and isinstance(values[-1], Block) else None
    if nested is not None:
        values = values[:-1]
    known = key.lower() in KEYS
    i.boolean(known)
    if known:
        i.int_range(0, len(KEYS) - 1, KEYS.index(key.lower()))
        i.u32(sum(1 << n for n, c in enumerate(key) if c.isupper()))
    else:
        i.text(key, 32)
    i.int_range(0, 7, COUNTS.index(len(values)))
    for v in values:
        if isinstance(v, bool):
            i.int_range(0, 2, 2)
            i.boolean(v)
        elif isinstance(v, (int, float)):
            i.int_range(0, 2, 1)
            i.i32(int(v))
            i.boolean(v != int(v))
        else:
            i.int_range(0, 2, 0)
            i.text(v, 300)
    if depth >= 1:
        return
    i.int_range(0, 7, 0 if nested else 1)
    if nested:
        i.int_range(1, 2, len(nested))
        for n in nested:
            option(i, *n, depth=depth + 1)


def config_seed(*options):
    i = Input()
    i.int_range(0, 16, len(options))
    for o in options:
        option(i, *o)
    return i


def config():
    save("config", "write-vorlan-http", config_seed(
        ("Server", "collector.example"), ("Port", "8088"), ("Token", "0123456789abcdef"), ("SSL", False),
        ("VerifySSL", True), ("CAInfo", "/etc/ssl/certs/ca.pem"), ("BatchSize", 100), ("BufferSize", 65536),
        ("PostTimeout", 10), ("Timeout", 5), ("Dimension", "env:prod"), ("StoreRates", "false"),
        ("CPUAsDimensions", False), ("Colour", "blue")))
    save("config", "write-vorlan-udp", config_seed(
        ("UseUDP", True), ("Server", "127.0.0.1"), ("UDPPort", 25826), ("BufferSize", 1400),
        ("Dimension", "a:b:c"), ("VorlanMetricTransform", "yes")))
    save("config", "write-vorlan-transport", config_seed(
        ("Server", "[::1]:8088", "c2.example:9000"), ("TokenFile", "/nonexistent/token"), ("Token", "t0k"),
        ("ClientCert", "/nonexistent/cert.pem"), ("ClientKey", "/nonexistent/key.pem"), ("ClientKeyPass", "pw"),
        ("Proxy", "socks5h://127.0.0.1:1080"), ("ProxyUser", "fleet"), ("Header", "X-Gateway-Key: abc"),
        ("Header", "Content-Length: 5"), ("Proxy", "none"), ("UseUDP", True)))
    save("config", "taskwatch-filters", config_seed(
        ("WhiteList", "^(ssh|cron)"), ("BlackList", "sshd: .*@notty"), ("ReadIO", "on"), ("WhiteList", "^python3?$"),
        ("readio", False), ("MatchCommandLine", True)))
    save("config", "refusals", config_seed(
        ("Dimension", "nocolon"), ("Token", "one", "two"), ("BufferSize", -1), ("Timeout", 0.5),
        ("WhiteList", "(unclosed"), ("ReadIO", "maybe"), ("UDPPort", 70000)))
    save("config", "nested-and-empty", config_seed(
        ("Server",), ("Plugin", "inner", Block([("Token", "x"), ("WhiteList", ".")])), ("", ""),
        ("TOKEN", "secret-token-value"), ("Port", 8088)))


# --- proc_files -------------------------------------------------------------------
def stat_line(pid, name, state, utime, stime, threads, starttime):
    fields = [str(7 * f) for f in range(4, 53)]
    fields[14 - 4], fields[15 - 4], fields[20 - 4], fields[22 - 4] = map(str, (utime, stime, threads, starttime))
    return "%s (%s) %s %s\n" % (pid, name, state, " ".join(fields))


STATUS_KTHREAD = "Name:\tkworker/0:1\nUmask:\t0000\nState:\tI (idle)\nTgid:\t12\nPid:\t12\nPPid:\t2\n" \
                 "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nThreads:\t1\n"
STATUS_USER = "Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\nPPid:\t1\n" \
              "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t256\nVmPeak:\t   9000 kB\nVmSize:\t   8000 kB\n" \
              "VmRSS:\t   4100 kB\nVmData:\t   1300 kB\nVmStk:\t    132 kB\nVmExe:\t    900 kB\n" \
              "VmLib:\t   2100 kB\nThreads:\t1\nSigQ:\t0/31000\n"
IO = "rchar: 4000\nwchar: 300\nsyscr: 20\nsyscw: 10\nread_bytes: 8192\nwrite_bytes: 4096\ncancelled_write_bytes: 0\n"
MEMINFO = "MemTotal:       16318532 kB\nMemFree:         1034764 kB\nMemAvailable:    9234824 kB\n"


def raw_seed(read_io, meminfo, uptime, procs, match_cmdline=False):
    i = Input()
    i.u8((1 if read_io else 0) | (4 if match_cmdline else 0))  # raw texts
    i.text(meminfo, 600)
    if uptime is None:
        i.int_range(0, 15, 0)
    else:
        i.int_range(0, 15, 1)
        i.text(uptime, 100)
    i.int_range(1, 2, len(procs))
    for pid, missing, stat, status, io, *cmdline in procs:
        i.int_range(1, 99999, pid)
        i.int_range(0, 31, missing)
        i.text(stat, 2500)
        i.text(status, 5000)
        i.text(io, 1200)
        i.text(cmdline[0] if cmdline else "", 5000)
    return i


def formed_seed(read_io, mem_total, uptime_cs, procs):
    i = Input()
    i.u8(2 | (1 if read_io else 0))
    i.boolean(mem_total == 0)
    if mem_total:
        i.u32(mem_total)
    i.u32(uptime_cs)
    i.int_range(1, 3, len(procs))
    for p in procs:
        i.int_range(1, 4194304, p["pid"])
        i.text(p["name"], 100)
        i.int_range(0, 8, "RSDZTtIXP".index(p["state"]))
        i.int_range(0, 2**63 - 1, p["utime"])
        i.int_range(0, 2**63 - 1, p["stime"])
        i.int_range(0, 2**31 - 1, p["threads"])
        i.u64(p["starttime"])
        i.int_range(0, 2, p["uid"])  # 0, 65534 or an id no one has
        for v in p["vm"]:
            i.u32(v)
        for v in p["io"]:
            i.u64(v)
        i.text(p.get("cmdline", ""), 200)
    return i


def proc_files():
    save("proc_files", "real-texts-of-a-shell", raw_seed(True, MEMINFO, "350735.47 1360283.12\n", [
        (4242, 8, stat_line(4242, "bash", "S", 120, 30, 1, 500), STATUS_USER, IO)]))
    save("proc_files", "kernel-thread-and-odd-name", raw_seed(False, MEMINFO, "100.00 7.00\n", [
        (12, 8, stat_line(12, "kworker/0:1", "I", 0, 5, 1, 3), STATUS_KTHREAD, ""),
        (77, 8, stat_line(77, "a) (b c)", "Z", 1, 1, 1, 40), STATUS_USER.replace("bash", "a) (b c)"), IO)]))
    save("proc_files", "files-missing-and-cut", raw_seed(True, "MemTotal:", "12", [
        (5, 2, "5 (cut", "", ""), (6, 5, "6 (x) R 1 2 3", STATUS_USER, "rchar")]))
    save("proc_files", "uptime-missing", raw_seed(False, MEMINFO, None, [
        (9, 8, stat_line(9, "cron", "S", 1, 2, 1, 3), STATUS_USER, IO)]))
    proc = dict(pid=4242, name="python3", state="R", utime=12345, stime=678, threads=4, starttime=90000, uid=0,
                vm=[1300, 4100, 900, 2100], io=[4000, 300, 20, 10, 8192, 4096, 0])
    save("proc_files", "well-formed-figures", formed_seed(True, 16318532, 35073547, [
        proc, dict(proc, pid=1, name="init (systemd) x", state="S", uid=1, vm=[0, 0, 900, 0], io=[0] * 7),
        dict(proc, pid=4194304, name="z" * 100, state="t", uid=2, threads=0, starttime=2**64 - 1)]))
    save("proc_files", "well-formed-no-memtotal", formed_seed(False, 0, 0, [dict(proc, utime=2**63 - 1)]))
    save("proc_files", "well-formed-hostile-names", formed_seed(False, 16318532, 35073547, [
        dict(proc, name="../../../../tmp"), dict(proc, pid=77, name="x\n\x1b[31m\xc2\x9b/"),
        dict(proc, pid=78, name="")]))
    save("proc_files", "command-lines", raw_seed(False, MEMINFO, "100.00 7.00\n", [
        (4242, 8, stat_line(4242, "java", "S", 1, 2, 1, 3), STATUS_USER, IO,
         "/usr/bin/java\0-Dservice=billing\0-jar\0" + "x" * 4200 + ".jar\0"),
        (12, 8, stat_line(12, "kworker/0:1", "I", 0, 5, 1, 3), STATUS_KTHREAD, "", "\0\0")], match_cmdline=True))


# --- spool_files ------------------------------------------------------------
LIMITS = [64 << 10, 128 << 10, 256 << 10]


def near(i, mode, v=0):
    """spool_files' number(): 0 the value it is near, 1 above, 2 below, 3 any."""
    i.int_range(0, 3, mode)
    if mode in (1, 2):
        i.int_range(0, 8, v)
    elif mode == 3:
        i.u64(v)


def spool_seed(limit, segment_size, files, takes=(), appends=0, later_takes=()):
    """files: ("seg", name_mode, records, flip, stretch) with records of
    (batch, seq_mode, events_mode, len_mode); ("idx", which, change, size_mode);
    ("progress", slots) with slots of None or (layout, gen_mode, mark_mode,
    extra): layout 1 none, 2 a part (seq, bytes, events modes), 3 (ranges of
    (first, last) modes, parts of (seq, bytes, events) modes, length_mode,
    ranges_mode, parts_mode); ("any", name, bytes). Modes are near()'s
    (mode, value) pairs. takes, later_takes: steps (what, which) of the
    fuzzer's take(): TAKE, DONE, PART, BACK, STOP; the first run of steps
    ends with STOP."""
    i = Input()
    i.int_range(0, 2, LIMITS.index(limit))
    i.int_range(64, 4096, segment_size)
    i.int_range(0, 8, len(files))
    segs = 0
    for f in files:
        kind = ["seg", "idx", "progress", "any"].index(f[0])
        i.int_range(0, 3, kind)
        if f[0] == "seg":
            _, name_mode, records, flip, stretch = f
            near(i, *name_mode)
            i.int_range(0, 6, len(records))
            for batch, seq_mode, events_mode, len_mode in records:
                i.text(batch, 120)
                near(i, *seq_mode)
                near(i, *events_mode)
                near(i, *len_mode)
            i.boolean(flip is not None)
            if flip is not None:
                size = sum(40 + len(r[0]) for r in records)
                i.int_range(0, size - 1, flip[0])
                i.int_range(0, 7, flip[1])
            i.boolean(stretch > 0)
            if stretch > 0:
                i.int_range(0, LIMITS[2] + (LIMITS[2] >> 2), stretch)
            segs += 1
        elif f[0] == "idx":
            _, which, change, size_mode, count_mode = f
            i.int_range(0, segs - 1, which)
            i.boolean(change is not None)
            if change is not None:
                entry, count, field, mode = change
                i.int_range(0, count - 1, entry)
                i.int_range(0, 2, field)
                near(i, *mode)
            near(i, *size_mode)
            near(i, *count_mode)
        elif f[0] == "progress":
            for slot in f[1]:
                i.boolean(slot is not None)
                if slot is None:
                    continue
                layout, gen_mode, mark_mode, extra = slot
                i.int_range(1, 3, layout)
                near(i, *gen_mode)
                near(i, *mark_mode)
                if layout == 3:
                    ranges, parts, length_mode, ranges_mode, parts_mode = extra
                    i.int_range(0, 4, len(ranges))
                    i.int_range(0, 3, len(parts))
                    for first, last in ranges:
                        near(i, *first)
                        near(i, *last)
                    for part in parts:
                        for mode in part:
                            near(i, *mode)
                    near(i, *length_mode)
                    near(i, *ranges_mode)
                    near(i, *parts_mode)
                elif layout == 2:
                    for mode in extra:
                        near(i, *mode)
        else:
            i.text(f[1], 40)
            i.text(f[2], 300)
    i.int_range(0, 3, appends)
    i.int_range(0, 8, len(later_takes))
    for what, which in list(takes) + [STOP] + list(later_takes):
        i.int_range(0, 7, what)
        i.u8(which)
    return i


TAKE, DONE, PART, BACK, STOP = (0, 0), (3, 0), (5, 0), (6, 0), (7, 0)


def spool_files():
    same = (0, 0)
    rec = lambda n, seq=same, events=same, length=same: (
        '{"time": 1700000000.25, "host": "h", "fields": {"metric_name": "b%d", "_value": %d}}' % (n, n),
        seq, events, length)
    pops = [TAKE, DONE] * 8
    save("spool_files", "two-segments-an-index-and-a-part-done", spool_seed(256 << 10, 4096, [
        ("seg", same, [rec(1), rec(2), rec(3)], None, 0),
        ("idx", 0, None, same, same),
        ("seg", same, [rec(4), rec(5)], None, 0),
        ("progress", [None, (2, same, same, [same, same, (2, 1)])]),
    ], takes=[TAKE, PART, DONE, TAKE, DONE, TAKE], appends=2, later_takes=[TAKE, DONE]))
    save("spool_files", "records-finished-out-of-order", spool_seed(256 << 10, 512, [
        ("seg", same, [rec(1), rec(2), rec(3), rec(4)], None, 0),
        ("seg", same, [rec(5), rec(6), rec(7)], None, 0),
        ("progress", [(3, same, same, [[((1, 2), (1, 2))], [((1, 2), same, same)], same, same, same]), None]),
    ], takes=[TAKE, TAKE, TAKE, TAKE, (3, 2), PART, (6, 1), (3, 1), TAKE, TAKE], appends=2,
        later_takes=[TAKE, (3, 1), TAKE, DONE]))
    save("spool_files", "a-sequence-number-that-would-wrap", spool_seed(64 << 10, 512, [
        ("seg", same, [rec(1), rec(2), rec(3, seq=(3, 2**64 - 1))], None, 0),
    ], takes=pops, appends=3))
    save("spool_files", "an-index-whose-length-lies", spool_seed(256 << 10, 4096, [
        ("seg", same, [rec(1), rec(2), rec(3)], None, 0),
        ("idx", 0, (0, 3, 2, (1, 4)), same, same),
    ], takes=pops, appends=1))
    save("spool_files", "a-record-larger-than-the-limit-in-a-hole", spool_seed(64 << 10, 4096, [
        ("seg", same, [rec(1)], None, 0),
        ("seg", same, [rec(2, length=(3, 80000))], None, 80000),
        ("seg", same, [rec(3)], None, 0),
    ], takes=pops, appends=1))
    save("spool_files", "progress-slots-that-lie", spool_seed(256 << 10, 4096, [
        ("seg", same, [rec(1), rec(2), rec(3, events=(3, 10**6))], (45, 3), 0),
        ("progress", [(2, (3, 2**64 - 2), (3, 2**64 - 1), [same, same, same]),
                      (1, same, (1, 1), None)]),
    ], takes=pops, appends=2))
    save("spool_files", "ranges-and-parts-that-lie", spool_seed(256 << 10, 4096, [
        ("seg", same, [rec(1), rec(2), rec(3), rec(4)], None, 0),
        ("progress", [(3, same, (1, 1), [[((2, 1), (3, 2**62 + 1))], [((2, 1), same, same)], same, same, same]),
                      (3, same, same, [[((1, 1), same), ((2, 3), same)], [], same, same, same])]),
    ], takes=pops, appends=2))
    # A batch appended after it would take a number a restart refuses.
    save("spool_files", "a-range-that-ends-at-2-62", spool_seed(64 << 10, 4096, [
        ("seg", same, [rec(1), rec(2)], None, 0),
        ("progress", [None, (3, same, same, [[((3, 2**62 - 1), (3, 2**62))], [], same, same, same])]),
    ], takes=pops, appends=2))
    save("spool_files", "files-of-any-name", spool_seed(64 << 10, 256, [
        ("any", "00000000000000000000.seg", "\xffVS\xfe" + "x" * 60),
        ("any", "18446744073709551615.seg", "junk"),
        ("any", "00000000000000000001.idx", "\xffVI\xfe"),
        ("any", "progress", "short"),
        ("seg", (3, 7), [rec(7), rec(8, seq=(2, 3))], None, 0),
    ], takes=pops, appends=1))

# --- collector_intake -------------------------------------------------------------
EVENT = b'{"time": 1700000000.25, "host": "web1", "event": "metric", "fields": {"metric_name": "cpu.user", ' \
        b'"metric_type": "cpu", "_value": 1.5, "cpu": 0}}'


def request_head(length, *fields):
    head = "POST /services/collector HTTP/1.1\r\nHost: 127.0.0.1:8088\r\nAuthorization: Vorlan t0k\r\n"
    head += "".join(f + "\r\n" for f in fields)
    return head + "Content-Length: %d\r\n\r\n" % length


def intake_seed(body, head, host, gz=False, announce=True, header=(4096, 64), limits=(1 << 20, 1 << 20),
                budget=2 << 20, held=0, piece=4096):
    i = Input()
    i.boolean(gz)
    i.boolean(announce)
    i.int_range(16, 4096, header[0])
    i.int_range(1, 64, header[1])
    i.int_range(1, 1 << 20, limits[0])
    i.int_range(1, 1 << 20, limits[1])
    i.int_range(1, 2 << 20, budget)
    i.int_range(0, budget, held)
    i.int_range(1, 4096, piece)
    i.text(head, 8192)
    i.text(host, 300)
    i.rest(body)
    return i


def collector_intake():
    events = EVENT * 3
    save("collector_intake", "plain-events-announced",
         intake_seed(events, request_head(len(events)), "127.0.0.1:8088"))
    packed = gzip.compress(events * 40, mtime=0)
    save("collector_intake", "gzip-events-in-small-pieces",
         intake_seed(packed, request_head(len(packed), "Content-Encoding: gzip"), "[::1]:8090", gz=True, piece=7))
    bomb = gzip.compress(b"\0" * (1 << 20), mtime=0)
    save("collector_intake", "gzip-bomb-past-the-inflated-limit",
         intake_seed(bomb, request_head(len(bomb), "Content-Encoding: gzip"), "127.ab.io:8090", gz=True,
                     limits=(1 << 20, 4096), piece=100))
    save("collector_intake", "no-room-beside-another-and-too-many-fields",
         intake_seed(events, request_head(len(events), *["X-%d: a" % n for n in range(10)]), "LOCALHOST:80",
                     header=(4096, 3), budget=1000, held=600, piece=64))
    deep = EVENT.replace(b"}}", b', "x": [[[[[[1]]]]]]}}')
    save("collector_intake", "nesting-and-a-long-header-section",
         intake_seed(deep, request_head(len(deep), "X-Wide: " + "w" * 3000), "page.example",
                     header=(1024, 64), announce=False, piece=13))
    cut = gzip.compress(events, mtime=0)
    save("collector_intake", "gzip-members-then-a-cut-one",
         intake_seed(packed + cut[:-3], request_head(len(packed) + len(cut) - 3, "Content-Encoding: gzip"),
                     "[0:0:0:0:0:0:0:1]", gz=True, announce=False, limits=(4096, 1 << 20), piece=1000))


if __name__ == "__main__":
    write_path()
    config()
    proc_files()
    spool_files()
    collector_intake()
