#!/usr/bin/env python3
"""End to end with the real engine: node_exporter's textfile collector and
Prometheus, both on loopback with ports of their own, scrape the metrics that
`bbmdctl site check` writes against a stand-in site with a one-way link; the missing-path
alert fires, and clears once the link is mended.

prometheus_e2e.py BBMDCTL E2E-SITE RULES
Exit 77 (skipped) where prometheus or prometheus-node-exporter is missing."""

import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SKIP = 77


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=30.0):
    """check() until it gives something true, within timeout seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
        except OSError as e:  # not listening yet
            last = e
        else:
            if last:
                return last
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}; last: {last!r}")


def api(port, path, **params):
    url = f"http://127.0.0.1:{port}/api/v1/{path}"
    if params:
        url += "?" + urllib.parse.urlencode(params)
    with urllib.request.urlopen(url, timeout=5) as r:
        body = json.load(r)
    assert body["status"] == "success", body
    return body["data"]


def firing(port, name):
    return [a for a in api(port, "alerts")["alerts"]
            if a["labels"]["alertname"] == name and a["state"] == "firing"]


def main():
    bbmdctl, site_program, rules = sys.argv[1:4]
    prometheus = shutil.which("prometheus")
    exporter = shutil.which("prometheus-node-exporter")
    promtool = shutil.which("promtool")
    if not (prometheus and exporter and promtool):
        print("skipped: needs prometheus and prometheus-node-exporter "
              "(Debian packages prometheus, prometheus-node-exporter)")
        return SKIP

    work = tempfile.mkdtemp(prefix="bbmd-e2e-")
    processes = []

    def start(args, **kw):
        p = subprocess.Popen(args, **kw)
        processes.append(p)
        return p

    try:
        textfiles = os.path.join(work, "textfile")
        os.mkdir(textfiles)
        # The shipped rules, with "for" cut to nothing so that the test need not wait minutes.
        with open(rules) as f:
            quick = re.sub(r"(?m)^(\s+)for: .*$", r"\1for: 0s", f.read())
        with open(os.path.join(work, "bbmd.rules.yml"), "w") as f:
            f.write(quick)

        exporter_port = free_port()
        start([exporter, f"--web.listen-address=127.0.0.1:{exporter_port}",
               "--collector.disable-defaults", "--collector.textfile",
               f"--collector.textfile.directory={textfiles}"],
              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "exporter.log"), "w"))
        prometheus_port = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - {work}/bbmd.rules.yml
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:{exporter_port}']
""")
        start([prometheus, f"--config.file={work}/prometheus.yml",
               f"--storage.tsdb.path={work}/data", f"--web.listen-address=127.0.0.1:{prometheus_port}"],
              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))

        # The site on a loopback /24 of its own, so that other runs do not meet it.
        first = f"127.{random.randint(64, 250)}.{random.randint(0, 255)}.1"
        site = start([site_program, first], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     text=True)
        bbmds = [site.stdout.readline().strip(), site.stdout.readline().strip()]
        assert all(bbmds), f"the stand-in site said {bbmds}"
        metrics = os.path.join(textfiles, "bbmd-e2e.prom")
        # The site file as the timer's unit reads it: both BBMDs, each listing both.
        site_file = os.path.join(work, "e2e.toml")
        with open(site_file, "w") as f:
            f.write('name = "e2e"\nmesh = true\n')
            for bbmd in bbmds:
                f.write(f'[[bbmd]]\naddress = "{bbmd}"\n')

        def check():
            run = subprocess.run([bbmdctl, "site", "check", "--probe", "--probe-wait", "0.3",
                                  "--timeout", "1", "--metrics", metrics, site_file],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=60)
            print(run.stdout)
            return run.returncode

        code = check()
        assert code == 9, f"site check of the broken site exits {code}, not 9"
        lint = subprocess.run([promtool, "check", "metrics"], stdin=open(metrics),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert lint.returncode == 0 and not lint.stdout.strip(), f"promtool: {lint.stdout}"

        wait_for("Prometheus to listen", lambda: api(prometheus_port, "status/buildinfo"))
        up = wait_for("bbmd_up of both BBMDs scraped",
                      lambda: len(api(prometheus_port, "query", query='bbmd_up{site="e2e"} == 1')
                                  ["result"]) == 2 or None)
        print("scraped: bbmd_up == 1 for both BBMDs", up)
        wait_for("bbmd_drift of both BBMDs scraped (their tables are the site file's)",
                 lambda: len(api(prometheus_port, "query", query='bbmd_drift{site="e2e"} == 0')
                             ["result"]) == 2 or None)
        alerts = wait_for("BbmdPathMissing to fire", lambda: firing(prometheus_port,
                                                                    "BbmdPathMissing"))
        assert [a["labels"]["bbmd"] for a in alerts] == [bbmds[0]], alerts
        print("firing:", alerts[0]["annotations"]["summary"])

        site.stdin.write("mend\n")
        site.stdin.flush()
        assert site.stdout.readline().strip() == "mended"
        code = check()
        # The stand-ins double as the real BBMDs do: warnings, no error.
        assert code == 8, f"site check of the mended site exits {code}, not 8"
        wait_for("BbmdPathMissing to clear",
                 lambda: not firing(prometheus_port, "BbmdPathMissing"))
        print("cleared: BbmdPathMissing")
        return 0
    finally:
        for p in processes:
            if p.poll() is None:
                p.terminate()
        for p in processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for name in ("exporter.log", "prometheus.log"):
            path = os.path.join(work, name)
            if sys.exc_info()[0] is not None and os.path.exists(path):
                print(f"--- {name}\n" + open(path).read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
