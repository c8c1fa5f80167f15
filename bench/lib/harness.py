#!/usr/bin/env python3
"""Wall-clock comparison of tavro against the tools people would otherwise use.

Called by bench/run.sh (which builds tavro and the preload library first).
Builds the data sets under a scratch directory, runs every scenario with
tavro and its peers interleaved rep by rep, and writes results.md and
results.json into the scratch directory (and the Markdown to stdout).
"""
import argparse
import datetime
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

# Data-set sizes.  "quick" only checks that the harness works end to end.
SIZES = {
    "full": dict(small_files=100_000, small_max=8192,
                 medium_files=200, medium_min=1 * MIB, medium_max=20 * MIB,
                 big=1 * GIB, usr="/usr/share",
                 mem_counts=(1_000, 100_000, 1_000_000),
                 reps=3, rep_limit=20.0),
    "quick": dict(small_files=2_000, small_max=8192,
                  medium_files=10, medium_min=1 * MIB, medium_max=2 * MIB,
                  big=64 * MIB, usr="/usr/share/zoneinfo",
                  mem_counts=(1_000, 5_000, 20_000),
                  reps=2, rep_limit=5.0),
}
DELTA_FRACTION = 0.01      # share of the big file rewritten in place
DELTA_EDITS = int(os.environ.get("BENCH_DELTA_EDITS", "100"))
TOUCH_FRACTION = 0.01      # share of files whose mtime changes

# Defaults the signature sizing uses (block-length rule and strong-sum bias).
BLOCK_SIZE_MIN = 700
BLOCK_SIZE_MAX = 131072
DEFAULT_SUM2_LEN = 2


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def sh(cmd, check=True, **kw):
    return subprocess.run(cmd, shell=isinstance(cmd, str), check=check, **kw)


# ---------------------------------------------------------------- data sets

def tree_stats(path):
    files = dirs = links = 0
    size = 0
    for root, dnames, fnames in os.walk(path):
        dirs += 1
        for n in fnames + [d for d in dnames if os.path.islink(os.path.join(root, d))]:
            p = os.path.join(root, n)
            st = os.lstat(p)
            if os.path.islink(p):
                links += 1
            else:
                files += 1
                size += st.st_size
    return dict(files=files, dirs=dirs, links=links, bytes=size,
                entries=files + dirs + links)


def build_small(path, n, max_size, rng):
    pool = __import__("base64").b64encode(os.urandom(12 * MIB))
    per_leaf = 100
    leaves = max(1, n // per_leaf)
    made = 0
    for leaf in range(leaves):
        d = os.path.join(path, f"d{leaf // 100:02d}", f"e{(leaf // 10) % 10}", f"f{leaf % 10}")
        os.makedirs(d, exist_ok=True)
        count = per_leaf if leaf < leaves - 1 else n - made
        for i in range(count):
            size = rng.randint(0, max_size)
            off = rng.randint(0, len(pool) - max_size - 1)
            with open(os.path.join(d, f"file{i:03d}.txt"), "wb") as f:
                f.write(pool[off:off + size])
        made += count


def build_medium(path, n, lo, hi, rng):
    for i in range(n):
        d = os.path.join(path, f"group{i % 10}")
        os.makedirs(d, exist_ok=True)
        size = rng.randint(lo, hi)
        with open(os.path.join(d, f"blob{i:03d}.bin"), "wb") as f:
            left = size
            while left:
                chunk = min(left, 16 * MIB)
                f.write(os.urandom(chunk))
                left -= chunk


def build_big(path, size):
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "big.bin"), "wb") as f:
        left = size
        while left:
            chunk = min(left, 64 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def build_empty(path, n):
    per_dir = 1000
    made = 0
    d_i = 0
    while made < n:
        d = os.path.join(path, f"a{d_i // 100:02d}", f"b{d_i % 100:02d}")
        os.makedirs(d, exist_ok=True)
        for i in range(min(per_dir, n - made)):
            os.close(os.open(os.path.join(d, f"e{i:03d}"), os.O_CREAT | os.O_WRONLY, 0o644))
        made += min(per_dir, n - made)
        d_i += 1


def ensure_tree(scratch, name, builder):
    path = os.path.join(scratch, "src", name)
    mark = path + ".done"
    if not os.path.exists(mark):
        if os.path.exists(path):
            shutil.rmtree(path)
        os.makedirs(path)
        log(f"building data set {name}")
        t = time.perf_counter()
        builder(path)
        with open(mark, "w") as f:
            f.write("ok\n")
        log(f"  built {name} in {time.perf_counter() - t:.1f}s")
    return path


# ---------------------------------------------------------------- measuring

def drop_tree(path):
    if os.path.lexists(path):
        sh(["rm", "-rf", "--", path])


def warm(paths):
    """One untimed read of data and metadata, the same for every tool."""
    for p in paths:
        if not os.path.exists(p):
            continue
        sh(f"find '{p}' -printf '%s %T@ %m\\n' > /dev/null")
        sh(f"find '{p}' -type f -print0 | xargs -0 -r -P4 cat > /dev/null")


def settle():
    """Flush dirty pages of the previous run so they do not land in the next one."""
    sh(["sync"])


def parse_stats(text):
    out = {}
    for line in text.splitlines():
        for key, name in (("Total bytes sent:", "sent"), ("Total bytes received:", "received"),
                          ("Literal data:", "literal"), ("Matched data:", "matched"),
                          ("Number of files transferred:", "xferred"),
                          ("Number of files: ", "nfiles")):
            if line.startswith(key):
                val = line[len(key):].strip().split()[0].replace(",", "")
                try:
                    out[name] = int(val)
                except ValueError:
                    out[name] = val
    return out


class Runner:
    def __init__(self, args, scratch, tavro, preload):
        self.args = args
        self.scratch = scratch
        self.tavro = tavro
        self.preload = preload
        self.rsh = f"bash {os.path.join(args.repo, 'tests/e2e/rsh-local.sh')}"
        self.results = []   # every single measured run
        self.failures = []
        self.logdir = os.path.join(scratch, "logs")
        shutil.rmtree(self.logdir, ignore_errors=True)
        os.makedirs(self.logdir, exist_ok=True)
        self.seq = 0

    def tavro_argv(self, variant, src, dst, extra=()):
        base = [self.tavro, "-a", "--stats", *extra]
        if variant == "tavro":
            return base + [src.rstrip("/") + "/", dst.rstrip("/") + "/"]
        rsh = ["-e", self.rsh, f"--tavro-path={self.tavro}"]
        if variant == "tavro-rsh-z":
            rsh.append("-z")
        return base + rsh + [src.rstrip("/") + "/", "localhost:" + dst.rstrip("/") + "/"]

    def run(self, scenario, tool, argv, rep, shell=False, is_tavro=False, note=""):
        """Run one command; wall from perf_counter, CPU and max RSS from wait4
        (all waited-for descendants), per-process figures from the preload log."""
        self.seq += 1
        tag = f"{self.seq:04d}"
        out_p = os.path.join(self.logdir, f"{tag}.out")
        err_p = os.path.join(self.logdir, f"{tag}.err")
        proclog = os.path.join(self.logdir, f"{tag}.procs")
        env = dict(os.environ)
        rss_p = os.path.join(self.logdir, f"{tag}.rss")
        if not is_tavro:
            # wait4's ru_maxrss would include this interpreter's size inherited
            # across fork+exec; GNU time's fork is small.
            argv = ["/usr/bin/time", "-f", "%M", "-o", rss_p] + (
                ["bash", "-c", argv] if shell else list(argv))
            shell = False
        if is_tavro:
            env["LD_PRELOAD"] = self.preload
            env["BENCH_PROCLOG"] = proclog
        load0 = os.getloadavg()[0]
        with open(out_p, "wb") as fo, open(err_p, "wb") as fe:
            t0 = time.perf_counter()
            p = subprocess.Popen(argv, stdout=fo, stderr=fe, env=env, shell=shell,
                                 stdin=subprocess.DEVNULL)
            _, status, ru = os.wait4(p.pid, 0)
            wall = time.perf_counter() - t0
            p.returncode = os.waitstatus_to_exitcode(status)
        rc = p.returncode
        cmd_text = argv if isinstance(argv, str) else " ".join(
            a if " " not in a else repr(a) for a in argv)
        if not is_tavro:
            cmd_text = " ".join(a if " " not in a else repr(a) for a in argv[5:])
        maxrss = None
        if os.path.exists(rss_p):
            with open(rss_p) as f:
                for line in f:
                    if line.strip().isdigit():
                        maxrss = int(line)
        rec = dict(scenario=scenario, tool=tool, rep=rep, rc=rc, wall=wall,
                   cpu=ru.ru_utime + ru.ru_stime, maxrss_kib=maxrss,
                   load=load0, cmd=cmd_text, note=note, log=tag)
        if is_tavro:
            procs = []
            if os.path.exists(proclog):
                with open(proclog) as f:
                    for line in f:
                        parts = line.split()
                        if len(parts) == 6 and parts[2] == "tavro":
                            procs.append(dict(pid=int(parts[0]), ppid=int(parts[1]),
                                              rss_kib=int(parts[3]),
                                              cpu=(int(parts[4]) + int(parts[5])) / 1e6))
            pids = {q["pid"] for q in procs}
            by_pid = {q["pid"]: q for q in procs}
            for q in procs:
                depth, cur = 0, q
                while cur["ppid"] in pids and depth < 5:
                    cur = by_pid[cur["ppid"]]
                    depth += 1
                q["role"] = ("sender", "generator", "receiver")[min(depth, 2)]
            rec["procs"] = procs
            rec["cpu_procs"] = sum(q["cpu"] for q in procs)
            # Count what the kernel saw through wait4 and what the processes
            # reported themselves; a process its parent never reaped only
            # shows up in the second.
            rec["cpu"] = max(rec["cpu"], rec["cpu_procs"])
            with open(out_p, errors="replace") as f:
                rec["stats"] = parse_stats(f.read())
            rec["wire"] = rec["stats"].get("sent", 0) + rec["stats"].get("received", 0) \
                if isinstance(rec["stats"].get("sent", 0), int) else None
        if rc != 0:
            with open(err_p, errors="replace") as f:
                err = f.read()
            rec["stderr"] = err[-3000:]
            self.failures.append(dict(scenario=scenario, tool=tool, rep=rep, rc=rc,
                                      cmd=cmd_text, stderr=err[-3000:]))
            log(f"  FAILED rc={rc}: {cmd_text}\n{err[-1500:]}")
        self.results.append(rec)
        extra = ""
        if is_tavro and rec.get("procs"):
            extra = " rss " + "/".join(f"{q['rss_kib'] // 1024}M" for q in
                                       sorted(rec["procs"], key=lambda q: q["role"]))
            extra += f" wire {rec.get('wire')}"
        log(f"  {scenario:28s} {tool:12s} rep{rep} rc={rc} wall {wall:7.2f}s cpu {rec['cpu']:7.2f}s{extra}")
        return rec


# ---------------------------------------------------------------- scenarios

def peer_argv(tool, src, dst):
    if tool == "cp -a":
        return ["cp", "-a", src.rstrip("/") + "/.", dst], False
    if tool == "tar|tar":
        return f"tar -C '{src}' -cf - . | tar -C '{dst}' -xf -", True
    if tool == "rclone":
        return ["rclone", "sync", "--links", "-q", src, dst], False
    raise ValueError(tool)


def verify_copy(runner, scenario, tool, src, dst):
    """Content and metadata of a finished copy; a mismatch is a recorded failure."""
    r = sh(["diff", "-rq", "--no-dereference", src, dst], check=False,
           capture_output=True, text=True)
    problems = r.stdout.strip().splitlines()[:10]
    if r.returncode == 0:
        for root, dnames, fnames in os.walk(src):
            rel = os.path.relpath(root, src)
            for n in fnames:
                a = os.lstat(os.path.join(root, n))
                b = os.lstat(os.path.join(dst, rel, n))
                # Symlink times are not carried (the program says "no symtimes").
                same_time = os.path.islink(os.path.join(root, n)) or int(a.st_mtime) == int(b.st_mtime)
                if not same_time or a.st_mode != b.st_mode:
                    problems.append(f"metadata differs: {os.path.join(rel, n)}")
                    if len(problems) >= 10:
                        break
            if len(problems) >= 10:
                break
    if problems:
        runner.failures.append(dict(scenario=scenario, tool=tool, rep=0, rc="verify",
                                    cmd=f"diff -rq {src} {dst}",
                                    stderr="\n".join(problems)))
        log(f"  VERIFY FAILED {scenario} {tool}: {problems[:3]}")
    return not problems


def reps_loop(runner, limit_reps, rep_limit, body):
    for rep in range(limit_reps):
        walls = body(rep)
        if walls and max(walls) > rep_limit:
            break


def scenario_first_copy(runner, tree, src, tools, cfg):
    name = f"{tree}: first copy"
    base = os.path.join(runner.scratch, "dst", tree)
    os.makedirs(base, exist_ok=True)

    def body(rep):
        walls = []
        for tool in tools:
            dst = os.path.join(base, tool.replace(" ", "_").replace("|", "_"))
            drop_tree(dst)
            if tool.startswith("tavro"):
                argv, shell, is_tavro = runner.tavro_argv(tool, src, dst), False, True
            else:
                os.makedirs(dst, exist_ok=True)
                (argv, shell), is_tavro = peer_argv(tool, src, dst), False
            settle()
            warm([src])
            rec = runner.run(name, tool, argv, rep, shell=shell, is_tavro=is_tavro)
            walls.append(rec["wall"])
            if rep == 0 and rec["rc"] == 0 and tool.startswith("tavro"):
                verify_copy(runner, name, tool, src, dst)
        return walls
    reps_loop(runner, cfg["reps"], cfg["rep_limit"], body)
    for tool in tools:
        if not tool.startswith("tavro") and tool != "rclone":
            drop_tree(os.path.join(base, tool.replace(" ", "_").replace("|", "_")))


def scenario_rerun(runner, tree, src, tools, cfg, label, before_rep=None):
    name = f"{tree}: {label}"
    base = os.path.join(runner.scratch, "dst", tree)

    def body(rep):
        if before_rep:
            before_rep(rep)
        walls = []
        for tool in tools:
            dst = os.path.join(base, tool)
            if not os.path.isdir(dst):
                continue
            if tool.startswith("tavro"):
                argv, shell, is_tavro = runner.tavro_argv(tool, src, dst), False, True
            else:
                (argv, shell), is_tavro = peer_argv(tool, src, dst), False
            settle()
            warm([src, dst])
            rec = runner.run(name, tool, argv, rep, shell=shell, is_tavro=is_tavro)
            walls.append(rec["wall"])
        return walls
    reps_loop(runner, cfg["reps"], cfg["rep_limit"], body)


def all_regular_files(src):
    out = []
    for root, _, fnames in os.walk(src):
        for n in fnames:
            p = os.path.join(root, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(p)
    out.sort()
    return out


def make_toucher(src, rng, base_time):
    files = all_regular_files(src)
    chosen = rng.sample(files, max(1, int(len(files) * TOUCH_FRACTION)))

    def touch(rep):
        # Distinct whole seconds per rep: a change inside the same second
        # would be invisible to every tool that compares seconds.
        t = base_time + 10 * (rep + 1)
        for p in chosen:
            os.utime(p, (t, t))
    return touch, len(chosen)


def sum_sizing(length):
    """Block length and strong-sum length of a signature (see delta/sums)."""
    if length <= BLOCK_SIZE_MIN * BLOCK_SIZE_MIN:
        blength = BLOCK_SIZE_MIN
    else:
        c, l, shifts = 1, length >> 2, 0
        while l:
            l >>= 2
            c <<= 1
            shifts += 1
        if c >= BLOCK_SIZE_MAX or shifts > 30:
            blength = BLOCK_SIZE_MAX
        else:
            b = 0
            while True:
                b |= c
                if length < b * b:
                    b &= ~c
                c >>= 1
                if c < 8:
                    break
            blength = max(b, BLOCK_SIZE_MIN)
    b, l = 10, length
    while True:
        l >>= 1
        if not l:
            break
        b += 2
    c = blength
    while True:
        c >>= 1
        if not c or not b:
            break
        b -= 1
    s2 = int((b - 24) / 8)
    s2 = min(max(s2, DEFAULT_SUM2_LEN), 16)
    count = length // blength + (1 if length % blength else 0)
    return blength, s2, count


def apply_edits(path, size, rng):
    """Overwrite DELTA_FRACTION of the file in DELTA_EDITS separate runs."""
    total = int(size * DELTA_FRACTION)
    n = max(1, min(DELTA_EDITS, total))
    each = total // n
    slot = size // n
    edits = []
    with open(path, "r+b") as f:
        for i in range(n):
            off = i * slot + rng.randint(0, max(0, slot - each))
            f.seek(off)
            f.write(os.urandom(each))
            edits.append((off, each))
    return edits


def scenario_delta(runner, src_dir, cfg, tools, rng):
    name = "big: delta after 1% edits"
    base = os.path.join(runner.scratch, "dst", "big")
    src = os.path.join(src_dir, "big.bin")
    orig = os.path.join(runner.scratch, "big.orig")
    size = os.path.getsize(src)
    shutil.copy2(src, orig)
    edits = apply_edits(src, size, rng)
    t = time.time() + 100
    os.utime(src, (t, t))
    blength, s2, count = sum_sizing(size)
    sig_bytes = 16 + count * (4 + s2)
    changed = sum(e[1] for e in edits)
    touched_blocks = set()
    for off, ln in edits:
        for blk in range(off // blength, (off + ln - 1) // blength + 1):
            touched_blocks.add(blk)
    block_floor = sum(min(blength, size - b * blength) for b in touched_blocks)
    info = dict(size=size, edits=len(edits), changed=changed, blength=blength, s2length=s2,
                count=count, sig_bytes=sig_bytes, touched_block_bytes=block_floor)
    log(f"  delta: {info}")

    def body(rep):
        walls = []
        for tool in tools:
            dst = os.path.join(base, tool, "big.bin")
            if not os.path.isdir(os.path.dirname(dst)):
                continue
            sh(["cp", "-a", orig, dst])
            settle()
            warm([src, dst])
            rec = runner.run(name, tool, runner.tavro_argv(tool, src_dir, os.path.dirname(dst),
                                                           ["--no-whole-file"]),
                             rep, is_tavro=True)
            walls.append(rec["wall"])
            if rep == 0 and rec["rc"] == 0:
                if sh(["cmp", "-s", src, dst], check=False).returncode != 0:
                    runner.failures.append(dict(scenario=name, tool=tool, rep=0, rc="verify",
                                                cmd=f"cmp {src} {dst}",
                                                stderr="delta result differs from source"))
        settle()
        warm([src])
        rec = runner.run(name, "md5sum", ["md5sum", src], rep)
        walls.append(rec["wall"])
        return walls
    reps_loop(runner, cfg["reps"], cfg["rep_limit"], body)
    os.unlink(orig)
    return info


def scenario_memory(runner, scratch, counts):
    out = []
    for n in counts:
        src = ensure_tree(scratch, f"mem{n}", lambda p, n=n: build_empty(p, n))
        st = tree_stats(src)
        dst = os.path.join(scratch, "dst", f"mem{n}")
        drop_tree(dst)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        settle()
        warm([src])
        rec = runner.run(f"memory: {n} entries", "tavro", [
            runner.tavro, "-a", "--dry-run", "--stats", src + "/", dst + "/"], 0, is_tavro=True)
        out.append(dict(n=n, entries=st["entries"], rec=rec))
    return out


# ---------------------------------------------------------------- report

def med(xs):
    return statistics.median(xs) if xs else None


def fmt_s(x):
    return "-" if x is None else (f"{x:.3f}" if x < 10 else f"{x:.1f}")


def fmt_ratio(x):
    return "-" if x is None else f"{x:.2f}x"


def fmt_bytes(x):
    if x is None:
        return "-"
    for unit, div in (("GiB", GIB), ("MiB", MIB), ("KiB", KIB)):
        if x >= div:
            return f"{x / div:.2f} {unit}"
    return f"{x} B"


def role_rss(recs):
    """Median peak RSS per role, in MiB, 'S/G/R'."""
    roles = {}
    for r in recs:
        for q in r.get("procs", []):
            roles.setdefault(q["role"], []).append(q["rss_kib"])
    parts = []
    for role in ("sender", "generator", "receiver"):
        if role in roles:
            parts.append(f"{med(roles[role]) / 1024:.1f}")
        else:
            parts.append("?")
    return "/".join(parts)


PEER_OF = {"first copy": ["cp -a", "tar|tar", "rclone"], "no change": ["rclone"],
           "touch": ["rclone"], "delta": ["md5sum"]}


def derive_pairs(results):
    """(scenario, tavro variant, peer) for every peer that ran in the scenario."""
    pairs = []
    tools = {}
    for r in results:
        tools.setdefault(r["scenario"], [])
        if r["tool"] not in tools[r["scenario"]]:
            tools[r["scenario"]].append(r["tool"])
    for scn, ts in tools.items():
        kind = next((k for k in PEER_OF if k in scn), None)
        if not kind:
            continue
        for t in ts:
            if t.startswith("tavro"):
                for peer in PEER_OF[kind]:
                    if peer in ts:
                        pairs.append((scn, t, peer))
    return pairs


def derive_mem(results, datasets):
    mem = []
    for r in results:
        if r["scenario"].startswith("memory: "):
            n = int(r["scenario"].split()[1])
            st = datasets.get(f"mem{n}", {})
            mem.append(dict(n=n, entries=st.get("entries", n), rec=r))
    mem.sort(key=lambda m: m["n"])
    return mem


def report(results, failures, meta, datasets, delta_info):
    L = []
    res = results
    pairs = derive_pairs(results)
    mem = derive_mem(results, datasets)

    def runs(scn, tool):
        return [r for r in res if r["scenario"] == scn and r["tool"] == tool]

    L.append(f"Run {meta['date']} on {meta['host']}: {meta['cpus']} CPUs ({meta['cpu']}), "
             f"{meta['mem_gib']:.0f} GiB RAM, mode `{meta['mode']}`, tavro {meta['rev']} "
             f"(Release). Load average during the runs: {meta['load_min']:.1f}-{meta['load_max']:.1f} "
             f"(other jobs shared the machine). Total harness time {meta['elapsed'] / 60:.1f} min.")
    L.append("")
    L.append("The page cache was not dropped; before every timed command the same untimed "
             "warm-up ran for every tool (one `find` over the metadata and one `cat` of every "
             "file of the source and, for re-runs, the destination), after a `sync` that "
             "flushed the previous run's writes. Figures are medians over the reps (column n); "
             "ratios are taken rep by rep between runs made back to back, then the median.")
    L.append("")
    L.append("Data sets:")
    L.append("")
    L.append("| tree | files | dirs | symlinks | bytes |")
    L.append("|---|---:|---:|---:|---:|")
    for name, st in datasets.items():
        L.append(f"| {name} | {st['files']} | {st['dirs']} | {st['links']} | {fmt_bytes(st['bytes'])} |")
    L.append("")
    L.append("| scenario | tool | n | wall s | CPU s | peak RSS MiB (tavro: sender/generator/receiver; peers: largest process) | wire bytes | tavro/peer wall | tavro/peer CPU |")
    L.append("|---|---|---:|---:|---:|---|---:|---|---|")
    seen = []
    for r in res:
        key = (r["scenario"], r["tool"])
        if key not in seen:
            seen.append(key)
    for scn, tool in seen:
        rr = runs(scn, tool)
        ok = [r for r in rr if r["rc"] == 0]
        if tool.startswith("tavro"):
            rss = role_rss(ok) if ok else "-"
            wire = med([r["wire"] for r in ok if r.get("wire") is not None])
            wire_s = "-" if wire is None else f"{int(wire):,}"
        else:
            vals = [r['maxrss_kib'] for r in ok if r.get('maxrss_kib') is not None]
            rss = f"{med(vals) / 1024:.1f}" if vals else "-"
            wire_s = "-"
        ratios_w, ratios_c = [], []
        for (pscn, ptool, peer) in pairs:
            if pscn == scn and ptool == tool:
                pr = runs(scn, peer)
                wr, cr = [], []
                for r in ok:
                    m = [p for p in pr if p["rep"] == r["rep"] and p["rc"] == 0]
                    if m:
                        wr.append(r["wall"] / m[0]["wall"])
                        cr.append(r["cpu"] / m[0]["cpu"] if m[0]["cpu"] > 0 else float("nan"))
                if wr:
                    shown = peer.replace("|", "\\|")
                    ratios_w.append(f"{fmt_ratio(med(wr))} vs {shown}")
                    ratios_c.append(f"{fmt_ratio(med(cr))} vs {shown}")
        status = "" if len(ok) == len(rr) else f" (FAILED {len(rr) - len(ok)}/{len(rr)})"
        L.append(f"| {scn} | {tool.replace('|', chr(92) + '|')}{status} | {len(ok)} | {fmt_s(med([r['wall'] for r in ok]))} | "
                 f"{fmt_s(med([r['cpu'] for r in ok]))} | {rss} | {wire_s} | "
                 f"{'<br>'.join(ratios_w) or '-'} | {'<br>'.join(ratios_c) or '-'} |")
    L.append("")

    # Targets.
    L.append("Targets:")
    L.append("")
    L.append("| target | measured | verdict |")
    L.append("|---|---|---|")

    def pair_ratio(scn, tool, peer):
        wr = []
        for r in runs(scn, tool):
            m = [p for p in runs(scn, peer) if p["rep"] == r["rep"] and p["rc"] == 0]
            if r["rc"] == 0 and m:
                wr.append(r["wall"] / m[0]["wall"])
        return med(wr)

    def verdict(x, limit):
        return "n/a (failed)" if x is None else ("met" if x <= limit else "MISSED")

    if runs("small: first copy", "tavro"):
        x = pair_ratio("small: first copy", "tavro", "cp -a")
        L.append(f"| small-file tree first copy <= 1.3x `cp -a` | {fmt_ratio(x)} | {verdict(x, 1.3)} |")
    if runs("small: no change", "tavro"):
        x = pair_ratio("small: no change", "tavro", "rclone")
        L.append(f"| small-file tree no-change re-run <= 1.0x `rclone sync` | {fmt_ratio(x)} | {verdict(x, 1.0)} |")
    scn = "big: delta after 1% edits"
    if runs(scn, "tavro"):
        x = pair_ratio(scn, "tavro", "md5sum")
        L.append(f"| big-file delta re-run (local, --no-whole-file) <= 3x one `md5sum` | {fmt_ratio(x)} | {verdict(x, 3.0)} |")
    if delta_info:
        for tool in ("tavro", "tavro-rsh", "tavro-rsh-z"):
            wires = [r["wire"] for r in runs(scn, tool) if r["rc"] == 0 and r.get("wire")]
            if not wires:
                continue
            w = med(wires)
            floor_a = delta_info["changed"] + delta_info["sig_bytes"]
            floor_b = delta_info["touched_block_bytes"] + delta_info["sig_bytes"]
            L.append(f"| big-file delta wire bytes ({tool}) <= 1.05x (changed + signature) | "
                     f"{int(w):,} B = {w / floor_a:.3f}x of {floor_a:,} (changed {delta_info['changed']:,} + "
                     f"signature {delta_info['sig_bytes']:,}); {w / floor_b:.3f}x of the block-granular floor "
                     f"{floor_b:,} (whole blocks touched by the edits + signature) | {verdict(w / floor_a, 1.05)} |")
    if mem:
        base = mem[0]
        for m in mem[1:]:
            per_role = []
            worst = None
            for role in ("sender", "generator", "receiver"):
                a = [q for q in base["rec"].get("procs", []) if q["role"] == role]
                b = [q for q in m["rec"].get("procs", []) if q["role"] == role]
                if not a or not b or m["rec"]["rc"] != 0:
                    per_role.append(f"{role} ?")
                    continue
                per = (b[0]["rss_kib"] - a[0]["rss_kib"]) * 1024 / (m["entries"] - base["entries"])
                worst = per if worst is None else max(worst, per)
                per_role.append(f"{role} {per:.0f}")
            carried = m["rec"].get("stats", {}).get("nfiles")
            note = ""
            if isinstance(carried, int) and carried != m["entries"]:
                note = (f" (the file list carried {carried:,} entries for {m['entries']:,} on disk;"
                        f" per carried entry the worst process used "
                        f"{worst * (m['entries'] - base['entries']) / max(1, carried - base['entries']):.0f} B)"
                        if worst is not None else "")
            L.append(f"| peak RSS per file-list entry beyond the base ({base['entries']:,} entries) <= 100 B, "
                     f"at {m['entries']:,} entries (`--dry-run` into an empty destination, empty files) | "
                     f"{', '.join(per_role)} B/entry{note} | {verdict(worst, 100)} |")
    L.append("")
    if mem:
        L.append("Memory runs (`tavro -a --dry-run --stats SRC/ EMPTY_DST/`, trees of empty files, "
                 "1000 per directory): peak RSS per process in MiB (sender/generator/receiver): " +
                 "; ".join(f"{m['entries']:,} entries: {role_rss([m['rec']]) if m['rec']['rc'] == 0 else 'FAILED'}"
                           f" ({m['rec']['wall']:.2f}s)" for m in mem) + ".")
        L.append("")
    if delta_info:
        L.append(f"Delta scenario: {fmt_bytes(delta_info['size'])} file, {delta_info['edits']} in-place "
                 f"overwrites totalling {delta_info['changed']:,} bytes at scattered offsets; "
                 f"block length {delta_info['blength']}, {delta_info['count']} blocks, strong-sum length "
                 f"{delta_info['s2length']} -> signature {delta_info['sig_bytes']:,} bytes; whole blocks touched "
                 f"by the edits: {delta_info['touched_block_bytes']:,} bytes.")
        L.append("")
    if failures:
        L.append("Failures (command, exit code, end of stderr):")
        L.append("")
        for f in failures:
            L.append(f"- {f['scenario']} / {f['tool']} rep {f['rep']}: exit {f['rc']}")
            L.append("")
            L.append("  ```")
            L.append("  " + f["cmd"])
            for line in f["stderr"].strip().splitlines()[-12:]:
                L.append("  " + line)
            L.append("  ```")
        L.append("")
    return "\n".join(L)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=sorted(SIZES), default="full")
    ap.add_argument("--dir")
    ap.add_argument("--tavro")
    ap.add_argument("--preload")
    ap.add_argument("--repo")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--only", default="small,medium,big,usr,memory",
                    help="comma list of parts to run")
    ap.add_argument("--no-rclone", action="store_true")
    ap.add_argument("--from-json", help="only rewrite the report from a results.json")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            d = json.load(f)
        md = report(d["results"], d["failures"], d["meta"], d["datasets"], d["delta"])
        with open(os.path.join(os.path.dirname(os.path.abspath(args.from_json)), "results.md"), "w") as f:
            f.write(md + "\n")
        print(md)
        return 0
    if not (args.dir and args.tavro and args.preload and args.repo):
        ap.error("--dir, --tavro, --preload and --repo are required")
    cfg = dict(SIZES[args.mode])
    if args.reps:
        cfg["reps"] = args.reps
    only = set(args.only.split(","))
    scratch = os.path.abspath(args.dir)
    os.makedirs(scratch, exist_ok=True)
    rng = random.Random(20240501)
    t_start = time.perf_counter()
    loads = [os.getloadavg()[0]]

    runner = Runner(args, scratch, args.tavro, args.preload)
    datasets = {}
    delta_info = None
    peers_first = ["cp -a", "tar|tar"] + ([] if args.no_rclone else ["rclone"])
    tavros = ["tavro", "tavro-rsh", "tavro-rsh-z"]
    builders = {
        "small": lambda p: build_small(p, cfg["small_files"], cfg["small_max"], random.Random(1)),
        "medium": lambda p: build_medium(p, cfg["medium_files"], cfg["medium_min"],
                                         cfg["medium_max"], random.Random(2)),
        "big": lambda p: build_big(p, cfg["big"]),
        "usr": lambda p: sh(["cp", "-a", cfg["usr"] + "/.", p], check=False),
    }
    for tree in ("small", "medium", "big", "usr"):
        if tree not in only:
            continue
        src = ensure_tree(scratch, tree, builders[tree])
        datasets[tree] = tree_stats(src)
        log(f"tree {tree}: {datasets[tree]}")
        scenario_first_copy(runner, tree, src, tavros + peers_first, cfg)
        loads.append(os.getloadavg()[0])
        rerun_tools = tavros + ([] if args.no_rclone else ["rclone"])
        scenario_rerun(runner, tree, src, rerun_tools, cfg, "no change")
        loads.append(os.getloadavg()[0])
        if tree == "big":
            delta_info = scenario_delta(runner, src, cfg, tavros, rng)
        else:
            toucher, n = make_toucher(src, rng, int(time.time()))
            label = f"touch 1% ({n} files)"
            scenario_rerun(runner, tree, src, rerun_tools, cfg, label, before_rep=toucher)
        loads.append(os.getloadavg()[0])
        drop_tree(os.path.join(scratch, "dst", tree))
    if "memory" in only:
        for m in scenario_memory(runner, scratch, cfg["mem_counts"]):
            datasets[f"mem{m['n']}"] = tree_stats(os.path.join(scratch, "src", f"mem{m['n']}"))
        loads.append(os.getloadavg()[0])

    rev = subprocess.run(["git", "-C", args.repo, "describe", "--always", "--dirty"],
                         capture_output=True, text=True).stdout.strip() or "?"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    meta = dict(date=datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), host=platform.node(),
                cpus=os.cpu_count(), cpu=cpu,
                mem_gib=os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB,
                mode=args.mode, rev=rev,
                load_min=min(loads + [r["load"] for r in runner.results]),
                load_max=max(loads + [r["load"] for r in runner.results]),
                elapsed=time.perf_counter() - t_start)
    md = report(runner.results, runner.failures, meta, datasets, delta_info)
    with open(os.path.join(scratch, "results.md"), "w") as f:
        f.write(md + "\n")
    with open(os.path.join(scratch, "results.json"), "w") as f:
        json.dump(dict(meta=meta, datasets=datasets, delta=delta_info, results=runner.results,
                       failures=runner.failures), f, indent=1, default=str)
    print(md)
    return 1 if runner.failures else 0


if __name__ == "__main__":
    sys.exit(main())
