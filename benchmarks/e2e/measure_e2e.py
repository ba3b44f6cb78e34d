#!/usr/bin/env python3
"""Measures the main job end to end on this machine: coturn, the listening service, the headless host and
headless Chromium, inside a network namespace (run it through scripts/measure-e2e.sh, which builds Release
binaries and makes the namespace).

Figures:
- latency from the host's processBlock to the page's playout: the host injects clicks and logs the
  wall-clock time of each; the page (the product's page wrapped by click-detector.js, served with the
  service's --page-dir) logs when each click leaves Web Audio's output; median and 95th percentile for the
  buffer settings Studio (60 ms) and Auto (0);
- the host process's CPU (from /proc/<pid>/stat) with 0, 1 and 8 listeners, and per listener;
- its resident memory with 0, 1 and 8 listeners, and sampled over a run with 8 listeners.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
TURN_PORT = 3478
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def say(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def inside_test_network():
    return sorted(name for _, name in socket.if_nameindex()) == ["lo", "veth0", "veth1"]


class Process:
    """A child process whose output lines are collected (and copied to a log file)."""

    def __init__(self, args, log_path, env=None):
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(log_path, "w", encoding="utf-8", errors="replace")
        self.popen = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                      start_new_session=True, text=True, errors="replace", bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.popen.stdout:
            self.log.write(line)
            self.log.flush()
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, pattern, timeout, start=0):
        """The first match of the regular expression in a line from index start on, or None."""
        deadline = time.monotonic() + timeout
        index = start
        regex = re.compile(pattern)
        while True:
            with self.lock:
                while index < len(self.lines):
                    match = regex.search(self.lines[index])
                    index += 1
                    if match:
                        return match
            if time.monotonic() > deadline or self.popen.poll() is not None:
                return None
            time.sleep(0.05)

    def matches(self, pattern, start=0):
        regex = re.compile(pattern)
        with self.lock:
            return [m for m in (regex.search(line) for line in self.lines[start:]) if m]

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
        self.reader.join(5)
        self.log.close()
        return self.popen.returncode


def spki_hash(certificate):
    der = subprocess.run(
        ["sh", "-c", "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der", "sh",
         certificate], check=True, capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Chromium:
    """Headless Chromium with a fresh profile; more tabs through its DevTools endpoint on loopback."""

    def __init__(self, url, work, certificate, name):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        args = ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + self.profile,
                "--enable-logging=stderr", "--v=0",
                "--ignore-certificate-errors-spki-list=" + spki_hash(certificate),
                "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", url]
        self.process = Process(args, os.path.join(work, name + ".log"))

    def devtools_port(self):
        path = os.path.join(self.profile, "DevToolsActivePort")
        for _ in range(200):
            try:
                with open(path) as file:
                    return int(file.readline())
            except (OSError, ValueError):
                time.sleep(0.05)
        raise RuntimeError("Chromium did not open its DevTools port")

    def open_tab(self, url):
        request = urllib.request.Request(
            "http://127.0.0.1:%d/json/new?%s" % (self.devtools_port(), url), method="PUT")
        urllib.request.urlopen(request, timeout=10).read()

    def console(self, pattern, start=0):
        return self.process.matches(r':CONSOLE.*?\] "' + pattern, start)

    def stop(self):
        self.process.stop(signal.SIGKILL)
        shutil.rmtree(self.profile, ignore_errors=True)


class Deployment:
    """coturn and the listening service (serving the measuring page), for the whole run."""

    def __init__(self, work):
        self.work = work
        certs = os.path.join(work, "certs")
        subprocess.run([os.path.join(ROOT, "scripts", "make-certs.sh"), certs], check=True,
                       stdout=subprocess.DEVNULL)
        self.ca = os.path.join(certs, "ca.crt")
        self.certificate = os.path.join(certs, "server.crt")

        secret = base64.b16encode(os.urandom(32)).decode().lower()
        secret_file = os.path.join(work, "turn-secret")
        with open(os.open(secret_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(secret + "\n")
        conf = os.path.join(work, "turnserver.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write("listening-ip=%s\nrelay-ip=%s\nlistening-port=%d\nuse-auth-secret\n"
                       "static-auth-secret=%s\nrealm=orvane.local\nallow-loopback-peers\nno-cli\nno-tls\n"
                       "no-dtls\nfingerprint\nsimple-log\nlog-file=stdout\npidfile=%s\n"
                       % (args.turn_address, args.turn_address, TURN_PORT, secret,
                          os.path.join(work, "turnserver.pid")))
        self.coturn = Process(["/usr/bin/turnserver", "-c", conf], os.path.join(work, "coturn.log"))
        for _ in range(200):
            with socket.socket() as probe:
                if probe.connect_ex((args.turn_address, TURN_PORT)) == 0:
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("coturn did not start; see coturn.log")

        page = os.path.join(work, "page")
        os.makedirs(page)
        for name in ("listen.html", "listener.css"):
            shutil.copy(os.path.join(ROOT, "service", "web", name), page)
        with open(os.path.join(ROOT, "service", "web", "listener.js"), encoding="utf-8") as file:
            listener = file.read()
        with open(os.path.join(HERE, "click-detector.js"), encoding="utf-8") as file:
            wrapper = file.read()
        with open(os.path.join(page, "listener.js"), "w", encoding="utf-8") as file:
            file.write(wrapper.replace("/*@LISTENER_JS@*/", listener))

        # The rate limit and the seats one address may hold are per client address; here all eight
        # listeners share 127.0.0.1, which real listeners on eight machines would not.
        self.service = Process(
            [args.service, "--address", "127.0.0.1", "--port", "0", "--cert", self.certificate, "--key",
             os.path.join(certs, "server.key"), "--turn-url", "turn:%s:%d" % (args.turn_address, TURN_PORT),
             "--turn-url", "turn:%s:%d?transport=tcp" % (args.turn_address, TURN_PORT), "--turn-secret-file", secret_file, "--data-dir",
             os.path.join(work, "service-data"), "--page-dir", page, "--rate-limit", "0",
             "--max-listeners-per-address", "8"],
            os.path.join(work, "service.log"))
        match = self.service.wait_for(r"listening on https://127\.0\.0\.1:(\d+)", 20)
        if not match:
            raise RuntimeError("the listening service did not start; see service.log")
        self.url = "https://127.0.0.1:" + match.group(1)
        self.tls = ssl.create_default_context(cafile=self.ca)

    def table(self, host):
        """The studio's listener table, read with the studio's key as the studio reads it."""
        request = urllib.request.Request(self.url + "/session/" + host.studio_id,
                                         headers={"X-Studio-Key": host.studio_key})
        with urllib.request.urlopen(request, context=self.tls, timeout=5) as reply:
            listeners = json.load(reply)["listeners"]
        return len(listeners), sum(1 for row in listeners.values() if row["hasAnswer"] and row["listening"])

    def wait_for_listeners(self, host, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.table(host) == (count, count):
                return True
            time.sleep(0.5)
        return False

    def stop(self):
        self.service.stop()
        self.coturn.stop()


class Host:
    def __init__(self, deployment, name, extra):
        work = deployment.work
        # One home for every host of the run, one after another: the studio id comes from the machine, so a
        # host with a home of its own would be a second studio key for the same id, which the service refuses
        # ("Another machine is streaming.").
        home = os.path.join(work, "host-home")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home)
        self.process = Process([args.host, "--service-url", deployment.url, "--ca-file", deployment.ca,
                                "--stun-host", "stun.orvane.invalid", "--plain-status"] + extra,
                               os.path.join(work, name + ".log"), env)
        match = self.process.wait_for(r"Listen link: (\S+)", 30)
        if not match:
            raise RuntimeError("the host printed no listen link; see %s.log" % name)
        self.link = match.group(1)
        self.studio_id = self.link.rsplit("/", 1)[1]
        with open(os.path.join(home, ".config", "OrvanePelko", "studio_key.txt")) as file:
            self.studio_key = file.read().strip()
        self.pid = self.process.popen.pid

    def wait_for_status(self, text, timeout):
        return self.process.wait_for(re.escape(text), timeout) is not None

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime and stime

    def rss_kib(self):
        with open("/proc/%d/statm" % self.pid) as file:
            return int(file.read().split()[1]) * PAGE_SIZE_KIB

    def anon_kib(self):
        """The process's own (anonymous) resident memory, without the shared libraries' pages it maps."""
        with open("/proc/%d/status" % self.pid) as file:
            for line in file:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        return 0

    def thread_cpu_seconds(self):
        threads = {}
        for tid in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/stat" % (self.pid, tid)) as file:
                    data = file.read()
            except OSError:
                continue  # the thread ended
            fields = data.rsplit(")", 1)[1].split()
            name = data[data.index("(") + 1:data.rindex(")")]
            if name == "orvane-headless":
                name = "thread %s" % tid  # unnamed threads (std::thread): told apart by id, in creation order
            threads[tid] = (name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
        return threads

    def cpu_percent(self, seconds):
        """Share of one core over the next seconds, in all and by thread name (busiest first)."""
        cpu, threads, wall = self.cpu_seconds(), self.thread_cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        elapsed = time.monotonic() - wall
        total = 100.0 * (self.cpu_seconds() - cpu) / elapsed
        by_name = {}
        for tid, (name, used) in self.thread_cpu_seconds().items():
            earlier = threads.get(tid, (name, 0.0))[1]
            by_name[name] = by_name.get(name, 0.0) + 100.0 * (used - earlier) / elapsed
        busiest = sorted(by_name.items(), key=lambda item: -item[1])[:8]
        return total, {name: round(share, 2) for name, share in busiest}

    def stop(self):
        """Ctrl-C, as a user would end the session."""
        return self.process.stop(signal.SIGINT, timeout=20)


def percentile(values, fraction):
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def measure_latency(deployment, label, buffer_ms):
    name = "latency-" + label.lower()
    click_log = os.path.join(deployment.work, name + "-clicks.txt")
    host = Host(deployment, name, ["--buffer-ms", str(buffer_ms), "--click-every", str(args.click_every),
                                   "--click-log", click_log])
    browser = Chromium(host.link, deployment.work, deployment.certificate, name + "-chromium")
    try:
        if not deployment.wait_for_listeners(host, 1, 60):
            raise RuntimeError("%s: the page did not start listening" % label)
        time.sleep(args.warm_up)
        since = time.time() * 1000
        say("%s: listening; collecting %d clicks" % (label, args.clicks))
        deadline = time.monotonic() + args.clicks * args.click_every / 1000 * 2 + 30
        played = []
        while time.monotonic() < deadline:
            played = [(float(m.group(1)), float(m.group(2)))
                      for m in browser.console(r"orvane-click played=([\d.]+) .* output=([\d.]+)ms")]
            played = [p for p in played if p[0] > since]
            if len(played) >= args.clicks:
                break
            time.sleep(1)
        jitter = [m.group(0) for m in browser.console(r"orvane-jitter [^\"]*")]
    finally:
        browser.stop()
        host.stop()

    with open(click_log) as file:
        sent = [int(line) for line in file if line.strip()]
    latencies = []
    output_latencies = []
    unmatched = 0
    for time_played, output_latency in played:
        earlier = [s for s in sent if s <= time_played]
        if not earlier or time_played - earlier[-1] >= args.click_every:
            unmatched += 1
            continue
        latencies.append(time_played - earlier[-1])
        output_latencies.append(output_latency)
    before_output = [total - output for total, output in zip(latencies, output_latencies)]
    if len(latencies) < 2:
        raise RuntimeError("%s: only %d clicks detected" % (label, len(latencies)))
    result = {
        "buffer_ms": buffer_ms,
        "clicks": len(latencies),
        "unmatched": unmatched,
        "sent_during_run": len([s for s in sent if s > since]),
        "median_ms": round(statistics.median(latencies), 1),
        "p95_ms": round(percentile(latencies, 0.95), 1),
        "min_ms": round(min(latencies), 1),
        "max_ms": round(max(latencies), 1),
        # Web Audio's output latency (the headless browser's stand-in audio device) is part of the figures
        # above; without it, the time to the moment the page renders the click:
        "output_latency_ms": round(statistics.median(output_latencies), 1),
        "median_before_output_ms": round(statistics.median(before_output), 1),
        "p95_before_output_ms": round(percentile(before_output, 0.95), 1),
        "page_jitter_buffer": [line.split("orvane-jitter ", 1)[1] for line in jitter],
        "latencies_ms": [round(value) for value in latencies],
    }
    say("%s: %s" % (label, json.dumps({k: v for k, v in result.items() if k != "latencies_ms"})))
    return result


def measure_resources(deployment):
    host = Host(deployment, "resources", ["--buffer-ms", "0"])
    browsers = []
    result = {}

    def sample(listeners):
        """Memory and CPU of the host once it has settled with this many listeners."""
        time.sleep(args.settle)
        result["rss_kib_%d" % listeners] = host.rss_kib()
        result["anon_kib_%d" % listeners] = host.anon_kib()
        total, threads = host.cpu_percent(args.cpu_seconds)
        result["cpu_percent_%d" % listeners] = round(total, 2)
        result["cpu_threads_%d" % listeners] = threads
        say("%d listener%s: %s" % (listeners, "" if listeners == 1 else "s", result))

    try:
        if not host.wait_for_status("status: Waiting for listeners", 30):
            raise RuntimeError("the host did not start its session")
        sample(0)

        browsers.append(Chromium(host.link, deployment.work, deployment.certificate, "resources-chromium"))
        if not deployment.wait_for_listeners(host, 1, 60):
            raise RuntimeError("the first listener did not start listening")
        sample(1)

        for _ in range(7):
            browsers[0].open_tab(host.link)
        if not deployment.wait_for_listeners(host, 8, 120):
            raise RuntimeError("eight listeners did not all start listening: %s"
                               % (deployment.table(host),))
        if not host.wait_for_status("listeners: 8 / 8", 30):
            raise RuntimeError("the host does not count eight listeners")
        sample(8)

        samples = []
        started = time.monotonic()
        while time.monotonic() - started < args.memory_minutes * 60:
            samples.append((round(time.monotonic() - started), host.rss_kib()))
            time.sleep(10)
        samples.append((round(time.monotonic() - started), host.rss_kib()))
        table = deployment.table(host)
        result["memory_run"] = {
            "minutes": args.memory_minutes,
            "listeners_at_end": table[1],
            "first_kib": samples[0][1],
            "last_kib": samples[-1][1],
            "max_kib": max(s[1] for s in samples),
            "min_kib": min(s[1] for s in samples),
            "samples": samples,
        }
        say("memory over the run: %s" % {k: v for k, v in result["memory_run"].items() if k != "samples"})
    finally:
        for browser in browsers:
            browser.stop()
        result["host_exit"] = host.stop()
    result["cpu_per_listener_1"] = round(result["cpu_percent_1"] - result["cpu_percent_0"], 2)
    result["cpu_per_listener_8"] = round((result["cpu_percent_8"] - result["cpu_percent_0"]) / 8, 2)
    result["rss_kib_per_listener_1"] = result["rss_kib_1"] - result["rss_kib_0"]
    result["rss_kib_per_listener_8"] = round((result["rss_kib_8"] - result["rss_kib_0"]) / 8)
    # Listeners two to eight, without what the first one initialises once for the process.
    result["rss_kib_per_further_listener"] = round((result["rss_kib_8"] - result["rss_kib_1"]) / 7)
    result["anon_kib_per_listener_8"] = round((result["anon_kib_8"] - result["anon_kib_0"]) / 8)
    result["cpu_per_further_listener"] = round((result["cpu_percent_8"] - result["cpu_percent_1"]) / 7, 2)
    return result


def main():
    if not inside_test_network():
        sys.exit("measure_e2e.py runs inside scripts/netns-run.sh (use scripts/measure-e2e.sh)")
    work = tempfile.mkdtemp(prefix="orvane-measure-")
    os.makedirs(args.out, exist_ok=True)
    results = {"started": time.strftime("%Y-%m-%dT%H:%M:%S"), "click_every_ms": args.click_every}
    deployment = Deployment(work)
    try:
        if "latency" in args.parts:
            results["latency_studio"] = measure_latency(deployment, "Studio", 60)
            results["latency_auto"] = measure_latency(deployment, "Auto", 0)
        if "resources" in args.parts:
            results["resources"] = measure_resources(deployment)
    finally:
        deployment.stop()
        for name in os.listdir(work):
            if name.endswith(".log") or name.endswith("-clicks.txt"):
                shutil.copy(os.path.join(work, name), args.out)
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(args.out, "results.json"), "w") as file:
        json.dump(results, file, indent=2)
    print(json.dumps({k: v for k, v in results.items()}, indent=2, default=str))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", required=True, help="orvane-headless-host binary")
    parser.add_argument("--service", required=True, help="orvane-listening-service binary")
    parser.add_argument("--out", default=os.path.join(ROOT, "build-release", "measure-e2e"))
    parser.add_argument("--parts", default="latency,resources")
    parser.add_argument("--turn-address", default="127.0.0.1",
                        help="where coturn listens; on loopback the host also gathers on a loopback socket to "
                             "reach it, 10.200.0.2 (a namespace address) leaves that out")
    parser.add_argument("--clicks", type=int, default=60, help="clicks per buffer setting")
    parser.add_argument("--click-every", type=int, default=400, help="milliseconds between clicks")
    parser.add_argument("--warm-up", type=float, default=5, help="seconds of listening before clicks count")
    parser.add_argument("--settle", type=float, default=5, help="seconds after a change before measuring")
    parser.add_argument("--cpu-seconds", type=float, default=30, help="length of each CPU reading")
    parser.add_argument("--memory-minutes", type=float, default=3, help="length of the memory run")
    args = parser.parse_args()
    main()
