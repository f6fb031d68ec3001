#!/usr/bin/env python3
"""Veloria's metrics on a real monitoring stack on this machine.

node_exporter's textfile collector reads the files of two simulated nodes'
headless runs on the software device (n1: two GPUs, a bad region planted in
GPU 0; n2: one sound GPU); a static file served over HTTP holds the
data-center GPU exporter's series of the same GPUs (by UUID); a Prometheus
server scrapes both and evaluates contrib/prometheus/veloria-rules.yml. Every
daemon listens on 127.0.0.1 on a free port, keeps its state in a scratch
folder and is stopped by its process at the end. Prometheus's HTTP API must
then give the faulty GPU's series with the exporter's labels, the health
gauge, the joins on(UUID), the memory-errors alert firing, and an answer to
every query of the Grafana dashboard.

  stack_test.py <veloria> <software device> <its management library> <rules> <dashboard>

Exit 77 (skipped) without prometheus or prometheus-node-exporter, except as
root, where scripts/install-deps has installed them.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

# How long the stack may take to ingest and evaluate what the runs wrote:
# a bound on waiting, not a measure of speed.
WAIT_SECONDS = 60


def skip_or_fail(why):
    print(f"stack_test: {why} (scripts/install-deps installs it)", file=sys.stderr)
    sys.exit(1 if os.geteuid() == 0 else 77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stack:
    def __init__(self, scratch):
        self.scratch = scratch
        self.processes = []

    def start(self, name, command):
        log = open(os.path.join(self.scratch, name + ".log"), "wb")
        self.processes.append((name, subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                                      cwd=self.scratch), log))

    def stop(self):
        for _, process, _ in self.processes:
            process.terminate()
        for _, process, log in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()

    def logs(self):
        for name, _, _ in self.processes:
            with open(os.path.join(self.scratch, name + ".log"), errors="replace") as f:
                lines = f.read().splitlines()[-15:]
            print(f"---- {name} (last lines)", *lines, sep="\n", file=sys.stderr)


def run_node(veloria, driver, nvml, scratch, textfiles, node, devices, bad_region):
    env = dict(os.environ, SLURMD_NODENAME=node, VELORIA_SOFTGPU_DEVICE_COUNT=str(devices),
               VELORIA_SOFTGPU_MEMORY_SIZE="64M", VELORIA_SOFTGPU_CONTEXT_SHARE="0",
               VELORIA_SOFTGPU_KERNEL_THREADS="1", VELORIA_SOFTGPU_CLOCK="model",
               VELORIA_SOFTGPU_BAD_REGION=bad_region)
    output = os.path.join(scratch, node)
    status = subprocess.run([veloria, "--driver", driver, "--nvml", nvml, "--headless", "--device", "all",
                             "--verify", "--block-size", "16M", "--rounds", "1", "--estimate", "268435456",
                             "--output", output, "--prometheus", os.path.join(textfiles, node + ".prom")],
                            env=env, cwd=scratch, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode
    expected = 3 if bad_region else 0
    if status != expected:
        raise AssertionError(f"{node}: veloria exited with {status}, not {expected}")
    gpus = []
    for n in range(devices):
        with open(os.path.join(output, f"device-{n}", "bandwidth.json")) as f:
            device = json.load(f)["device"]
        gpus.append({"node": node, "gpu": str(n), "uuid": device["uuid"], "name": device["name"]})
    return gpus


def exporter_series(gpus):
    """The data-center GPU exporter's text for the GPUs, with its own labels."""
    text = ""
    for metric, value in (("DCGM_FI_DEV_MEM_CLOCK", 1215), ("DCGM_FI_DEV_GPU_TEMP", 47),
                          ("DCGM_FI_DEV_GPU_UTIL", 80)):
        text += f"# HELP {metric} {metric}\n# TYPE {metric} gauge\n"
        for g in gpus:
            text += (f'{metric}{{gpu="{g["gpu"]}",UUID="{g["uuid"]}",device="nvidia{g["gpu"]}",'
                     f'modelName="{g["name"]}",Hostname="{g["node"]}"}} {value}\n')
    return text


class Api:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}/api/v1/"

    def get(self, path, **params):
        url = self.base + path + ("?" + urllib.parse.urlencode(params, doseq=True) if params else "")
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        if answer.get("status") != "success":
            raise AssertionError(f"{url}: {answer}")
        return answer["data"]

    def query(self, expr):
        data = self.get("query", query=expr)
        return data["result"]

    def wait_for(self, what, check):
        """Asks until check() gives something true, for WAIT_SECONDS at most."""
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                got = check()
            except (OSError, AssertionError) as error:
                got, last = None, error
            else:
                last = got
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not seen within {WAIT_SECONDS} s (last: {last})")
            time.sleep(0.5)


def dashboard_queries(path):
    """Every query of the dashboard: its panels' and its variables'."""
    with open(path) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    variables = [v["query"]["query"] for v in dashboard["templating"]["list"] if v["type"] == "query"]
    return exprs, variables


def check(api, gpus, dashboard):
    faulty = next(g for g in gpus if g["node"] == "n1" and g["gpu"] == "0")
    api.wait_for("the three GPUs' health", lambda: len(api.query("veloria_gpu_health")) == 3)
    api.wait_for("the exporter's series", lambda: len(api.query("DCGM_FI_DEV_MEM_CLOCK")) == 3)

    # The faulty GPU's series, with Veloria's labels and the exporter's.
    [series] = api.query('veloria_memory_errors{node="n1",gpu="0"}')
    labels = series["metric"]
    expected = {"node": "n1", "device": "0", "uuid": faulty["uuid"], "name": faulty["name"], "gpu": "0",
                "UUID": faulty["uuid"], "modelName": faulty["name"], "Hostname": "n1"}
    assert {k: labels.get(k) for k in expected} == expected, labels
    assert re.fullmatch(r"[0-9A-F]{8}:[0-9A-F]{2}:[0-9A-F]{2}\.0", labels["pci_bus_id"]), labels
    assert float(series["value"][1]) > 0, series

    health = {(s["metric"]["node"], s["metric"]["gpu"]): s["value"][1] for s in api.query("veloria_gpu_health")}
    assert health == {("n1", "0"): "2", ("n1", "1"): "0", ("n2", "0"): "0"}, health

    # The joins on(UUID) alone: both sides' series as Prometheus took them.
    joined = api.query("veloria_memory_errors * on(UUID) group_left(device_name) "
                       "label_replace(DCGM_FI_DEV_MEM_CLOCK, \"device_name\", \"$1\", \"device\", \"(.*)\") / 1215")
    by_gpu = {(s["metric"]["node"], s["metric"]["gpu"]): (s["metric"]["device_name"], float(s["value"][1]))
              for s in joined}
    assert len(by_gpu) == 3 and by_gpu[("n1", "0")][0] == "nvidia0" and by_gpu[("n1", "0")][1] > 0, by_gpu
    assert by_gpu[("n1", "1")][1] == 0 and by_gpu[("n2", "0")][1] == 0, by_gpu
    busy = api.query("veloria_gpu_health == 2 and on(UUID) DCGM_FI_DEV_GPU_UTIL > 0")
    assert [s["metric"]["UUID"] for s in busy] == [faulty["uuid"]], busy

    # The rules, evaluated by the server: the fault's alerts fire for it alone.
    def firing(name):
        return [a["labels"] for a in api.get("alerts")["alerts"]
                if a["labels"]["alertname"] == name and a["state"] == "firing"]
    for name in ("VeloriaMemoryErrors", "VeloriaGpuFailed", "VeloriaFailedGpuBusy"):
        alerts = api.wait_for(f"{name} firing", lambda: firing(name))
        assert [(a["node"], a["gpu"], a["severity"]) for a in alerts] == [("n1", "0", "critical")], alerts
    rules = api.get("rules")["groups"]
    assert all(r["health"] == "ok" for g in rules for r in g["rules"]), rules
    for name in ("VeloriaEccErrorsDuringRun", "VeloriaResultsStale", "VeloriaRegressed"):
        assert firing(name) == [], name

    # Every query of the dashboard answers, and with data: the stack has it all.
    exprs, variables = dashboard_queries(dashboard)
    for expr in exprs:
        result = api.query(expr.replace("$node", ".+"))
        assert result, f"dashboard query without a result: {expr}"
    for variable in variables:
        match = re.fullmatch(r"label_values\((\w+), (\w+)\)", variable)
        assert match, variable
        values = api.get(f"label/{match[2]}/values", **{"match[]": match[1]})
        assert values == ["n1", "n2"], (variable, values)
    print(f"stack_test: {len(exprs)} dashboard queries and {len(variables)} variable answered")


def main():
    veloria, driver, nvml, rules, dashboard = (os.path.realpath(a) for a in sys.argv[1:6])
    binaries = {name: shutil.which(name) for name in ("prometheus", "prometheus-node-exporter")}
    for name, path in binaries.items():
        if path is None:
            skip_or_fail(f"{name} is not installed")

    scratch = tempfile.mkdtemp(prefix="veloria-prometheus.")
    stack = Stack(scratch)
    try:
        textfiles = os.path.join(scratch, "textfile")
        exporter = os.path.join(scratch, "exporter")
        os.mkdir(textfiles)
        os.mkdir(exporter)
        gpus = run_node(veloria, driver, nvml, scratch, textfiles, "n1", 2, "0@24M:16M:0x10")
        gpus += run_node(veloria, driver, nvml, scratch, textfiles, "n2", 1, "")
        with open(os.path.join(exporter, "metrics"), "w") as f:
            f.write(exporter_series(gpus))

        node_port, exporter_port, prometheus_port = free_port(), free_port(), free_port()
        stack.start("node-exporter", [binaries["prometheus-node-exporter"], "--collector.disable-defaults",
                                      "--collector.textfile", f"--collector.textfile.directory={textfiles}",
                                      f"--web.listen-address=127.0.0.1:{node_port}"])
        stack.start("gpu-exporter", [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                     exporter, str(exporter_port)])
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as f:
            json.dump({"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                       "rule_files": [rules],
                       "scrape_configs": [
                           {"job_name": "node", "static_configs": [{"targets": [f"127.0.0.1:{node_port}"]}]},
                           {"job_name": "dcgm", "static_configs": [{"targets": [f"127.0.0.1:{exporter_port}"]}]},
                       ]}, f)
        stack.start("prometheus", [binaries["prometheus"], f"--config.file={config}",
                                   f"--storage.tsdb.path={os.path.join(scratch, 'data')}",
                                   f"--web.listen-address=127.0.0.1:{prometheus_port}"])
        check(Api(prometheus_port), gpus, dashboard)
    except (AssertionError, OSError, subprocess.SubprocessError) as error:
        print(f"stack_test: FAILED: {error}", file=sys.stderr)
        stack.stop()
        stack.logs()
        return 1
    finally:
        stack.stop()
        if os.environ.get("VELORIA_KEEP_PROMETHEUS_SCRATCH") == "1":
            print(f"stack_test: scratch folder kept: {scratch}", file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    print("stack_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
