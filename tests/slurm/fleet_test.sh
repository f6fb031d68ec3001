#!/usr/bin/env bash
# The fleet on a real Slurm: munge, slurmctld and four slurmd (simulated nodes
# vnode1..vnode4) started from a scratch folder on this machine, on free
# local ports, and stopped by their process ids at the end. The batch script
# runs once over two nodes and once as a job array over the other two, each
# node on the software device with settings of its own:
#
#   vnode1  two clean devices
#   vnode2  device 1 with a slow region (a few slow blocks)
#   vnode3  device 0 with a bad region (memory errors)
#   vnode4  device 1 slow as a whole (a slow device)
#
# and the report must flag exactly those, in its table, its files and its
# exit status. Every JSON file must match its schema; the report's drain list,
# run through the real scontrol, must drain exactly the flagged nodes with
# their reasons (sinfo tells), which are then resumed. A second round over
# the same nodes, with vnode1's device 0 made slower and a fault in its
# device 1, compared with the first round's report as the baseline, must flag
# exactly those.
#
#   fleet_test.sh <veloria> <software device library> <batch script> <schema validator>
#
# Exit 77 (skipped) without root or without Slurm and munge, unless
# VELORIA_REQUIRE_SLURM=1, where that is a failure.
set -euo pipefail

veloria=$(realpath "$1")
softgpu=$(realpath "$2")
batch_script=$(realpath "$3")
validator=$(realpath "$4")

skip() {
  echo "fleet_test: $*" >&2
  if [[ ${VELORIA_REQUIRE_SLURM:-0} == 1 ]]; then exit 1; fi
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root to run slurmd"
for command in munged slurmctld slurmd sbatch squeue sinfo scontrol python3; do
  command -v "$command" >/dev/null || skip "$command is not installed (scripts/install-deps installs it)"
done

scratch=$(mktemp -d /tmp/veloria-slurm.XXXXXX)
chmod 700 "$scratch"
pid_files=()
cleanup() {
  local file pid
  for file in "${pid_files[@]}"; do
    [[ -s $file ]] || continue
    pid=$(<"$file")
    kill "$pid" 2>/dev/null || true
  done
  # Give each daemon a moment to go before the folder it works in goes.
  for _ in $(seq 50); do
    local alive=0
    for file in "${pid_files[@]}"; do
      [[ -s $file ]] && kill -0 "$(<"$file")" 2>/dev/null && alive=1
    done
    ((alive)) || break
    sleep 0.1
  done
  [[ -n ${cgroup_folder:-} ]] && rm -rf "$cgroup_folder"
  if [[ ${VELORIA_KEEP_SLURM_SCRATCH:-0} == 1 ]]; then
    echo "fleet_test: scratch folder kept: $scratch" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT

fail() {
  echo "fleet_test: FAILED: $*" >&2
  for log in "$scratch"/log/*.log "$scratch"/job-*.out; do
    [[ -f $log ]] || continue
    echo "---- $log (last lines)" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

# munge, with a key of its own and its socket in the scratch folder.
mkdir -m 700 "$scratch/munge"
head -c 1024 /dev/urandom > "$scratch/munge/munge.key"
chmod 400 "$scratch/munge/munge.key"
pid_files+=("$scratch/munge/munged.pid")
munged --force --key-file="$scratch/munge/munge.key" --socket="$scratch/munge/socket" \
  --pid-file="$scratch/munge/munged.pid" --log-file="$scratch/munge/munged.log" \
  --seed-file="$scratch/munge/munged.seed" || fail "munged did not start"

# Six free local ports in a row: the controller, the default slurmd port, and
# one for each simulated node's slurmd.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
base=
for _ in $(seq 100); do
  candidate=$((20000 + RANDOM % 40000))
  ok=1
  for ((p = candidate; p < candidate + 6; p++)); do port_free "$p" || ok=0; done
  if ((ok)); then
    base=$candidate
    break
  fi
done
[[ -n $base ]] || fail "no free local ports"

host=$(uname -n)
host=${host%%.*}
mkdir -p "$scratch/state" "$scratch/log" "$scratch/spool"
export SLURM_CONF=$scratch/slurm.conf
cat > "$SLURM_CONF" <<EOF
ClusterName=veloria-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$base
SlurmdPort=$((base + 1))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool/%n
SlurmctldPidFile=$scratch/log/slurmctld.pid
SlurmdPidFile=$scratch/log/slurmd-%n.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd-%n.log
PlugStackConfig=/dev/null
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/linear
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
NodeName=vnode[1-4] NodeHostname=$host NodeAddr=127.0.0.1 Port=$((base + 2))-$((base + 5)) CPUs=1 State=UNKNOWN
PartitionName=fleet Nodes=vnode[1-4] Default=YES MaxTime=INFINITE State=UP
EOF

# Nothing here uses cgroups, but slurmd starts its cgroup plugin all the
# same: it gets an empty folder on a tmpfs of its own, never the machine's
# hierarchy (which a chroot may not have, and which systemd owns elsewhere).
cgroup_folder=$(mktemp -d /dev/shm/veloria-slurm-cgroup.XXXXXX)
cat > "$scratch/cgroup.conf" <<EOF
CgroupPlugin=cgroup/v1
CgroupMountpoint=$cgroup_folder
CgroupAutomount=no
EOF

pid_files+=("$scratch/log/slurmctld.pid")
slurmctld -c -f "$SLURM_CONF" || fail "slurmctld did not start"
for n in 1 2 3 4; do
  mkdir -p "$scratch/spool/vnode$n"
  pid_files+=("$scratch/log/slurmd-vnode$n.pid")
  slurmd -f "$SLURM_CONF" -N "vnode$n" || fail "slurmd for vnode$n did not start"
done
for _ in $(seq 120); do
  [[ $(sinfo -h -o '%t' 2>/dev/null | sort -u) == idle ]] && [[ $(sinfo -h -o '%D' 2>/dev/null) == 4 ]] && break
  sleep 0.5
done
[[ $(sinfo -h -o '%t' | sort -u) == idle ]] || fail "the nodes did not come up: $(sinfo 2>&1)"

# The program each node runs: the software device with that node's settings.
# Its events keep the device's modelled time, so nodes that share this
# machine's cores (and whatever else runs on it) cannot slow each other down
# and pass for slow devices.
cat > "$scratch/veloria-node" <<EOF
#!/usr/bin/env bash
# 32 MiB blocks from near address 0 on (the memory check's buffer comes
# first), so that 72M to 96M lies in block 3 alone. One kernel thread leaves
# the other core to Slurm's daemons.
export VELORIA_SOFTGPU_DEVICE_COUNT=2
export VELORIA_SOFTGPU_MEMORY_SIZE=192M
export VELORIA_SOFTGPU_CONTEXT_SHARE=0
export VELORIA_SOFTGPU_KERNEL_THREADS=1
export VELORIA_SOFTGPU_CLOCK=model
export VELORIA_SOFTGPU_SLOW_REGION=
export VELORIA_SOFTGPU_BAD_REGION=
case \$SLURMD_NODENAME in
  vnode2) export VELORIA_SOFTGPU_SLOW_REGION=1@72M:16M:8 ;;
  vnode3) export VELORIA_SOFTGPU_BAD_REGION=0@80M:16M:0x10 ;;
  vnode4) export VELORIA_SOFTGPU_SLOW_REGION=1@0:192M:8 ;;
esac
# The second round: vnode1's device 0 at 1/1.08 of its speed (below 95% of
# its own earlier median, above 90% of its name's), a fault in its device 1.
if [[ \${VELORIA_FLEET_ROUND:-1} == 2 && \$SLURMD_NODENAME == vnode1 ]]; then
  export VELORIA_SOFTGPU_SLOW_REGION=0@0:192M:1.08
  export VELORIA_SOFTGPU_BAD_REGION=1@80M:16M:0x10
fi
[[ \${1:-} == node-record ]] && exec "$veloria" "\$@"
exec "$veloria" --driver "$softgpu" "\$@"
EOF
chmod +x "$scratch/veloria-node"

results=$scratch/results
options=(--verify --block-size 33554432 --estimate 268435456)
round=1
submit() {
  sbatch --parsable --chdir="$scratch" --output="$scratch/job-%j.out" \
    --export="ALL,VELORIA=$scratch/veloria-node,VELORIA_FLEET_ROUND=$round" "$@" "$batch_script" "$results" \
    "${options[@]}"
}
wait_for() {  # wait_for <job>...
  local jobs
  jobs=$(IFS=,; echo "$*")
  for _ in $(seq 1200); do
    [[ -z $(squeue -h -j "$jobs" 2>/dev/null) ]] && break
    sleep 0.5
  done
  [[ -z $(squeue -h -j "$jobs" 2>/dev/null) ]] && squeue -h >/dev/null ||
    fail "the jobs did not finish: $(squeue 2>&1)"
}
nodes_job=$(submit --nodes=2 --nodelist='vnode[1-2]') || fail "sbatch --nodes=2 failed"
array_job=$(submit --array=0-1 --exclude='vnode[1-2]') || fail "sbatch --array=0-1 failed"
echo "fleet_test: jobs $nodes_job (two nodes) and $array_job (an array of two)"
wait_for "$nodes_job" "$array_job"

set +e
# The report's own thresholds: the slow block reads at two ninths of its
# device's speed, the slow device at an eighth of the others', and every
# other block at exactly its device's median.
"$veloria" report "$results" > "$scratch/report.txt" 2> "$scratch/report.err"
status=$?
set -e
cat "$scratch/report.txt"
cat "$scratch/report.err" >&2
[[ $status -eq 1 ]] || fail "the report's exit status is $status, not 1"

# Exactly the planted problems, in the table, the files and the node records.
# The rows, their flags and the charts' files come from fleet.json; the table
# and the CSV must show the same.
python3 - "$results" "$scratch/report.txt" "$nodes_job" "$array_job" <<'EOF' || fail "the report is not what the planted problems make"
import csv, json, os, sys

results, table, nodes_job, array_job = sys.argv[1:]
report = json.load(open(os.path.join(results, "fleet.json")))
rows = {(r["node"], r["device"]): r for r in report["rows"]}
problems = []

def check(condition, text):
    if not condition:
        problems.append(text)

expected_devices = {(f"vnode{n}", d) for n in range(1, 5) for d in range(2)}
check(set(rows) == expected_devices, f"rows {sorted(rows)}")
check(report["skipped_files"] == [], f"skipped {report['skipped_files']}")
check(report["flagged"] is True, "the report is not flagged")

def kinds(row):
    return sorted(flag.split(":")[0] for flag in row["flags"])

for key, row in sorted(rows.items()):
    if key == ("vnode2", 1):
        check(kinds(row) == ["slow blocks"], f"{key}: {row['flags']}")
        check(row["slow_blocks"] == [3], f"{key}: slow blocks {row['slow_blocks']}")
        # Half its bytes eight times as long: two ninths of the speed.
        share = row["lowest_bandwidth_bytes_per_second"] / row["median_bandwidth_bytes_per_second"]
        check(abs(share - 2 / 9) < 0.005, f"{key}: the slow block at {share:.4f} of the median")
    elif key == ("vnode3", 0):
        check(kinds(row) == ["memory errors"], f"{key}: {row['flags']}")
        # 16 MiB of 16-byte elements, with the pattern and its complement.
        check(row["errors"] == 2 * 16 * 2**20 // 16 and row["blocks_with_errors"] == [3],
              f"{key}: errors {row['errors']} in {row['blocks_with_errors']}")
    elif key == ("vnode4", 1):
        check(kinds(row) == ["slow device"], f"{key}: {row['flags']}")
        check(row["slow_blocks"] == [], f"{key}: slow blocks {row['slow_blocks']}")
        share = row["median_bandwidth_bytes_per_second"] / row["name_median_bandwidth_bytes_per_second"]
        check(abs(share - 1 / 8) < 0.005, f"{key}: the device at {share:.4f} of its name's median")
    else:
        check(row["flags"] == [], f"{key} flagged: {row['flags']}")
    check(row["setup_succeeded"] is True, f"{key}: set-up")
    check(row["errors"] is not None, f"{key}: memory not checked")
    check(row["name"] and row["uuid"], f"{key}: no name or UUID")

# Every node's software devices have identities of their own (from the
# job's node name), so no two rows share a UUID or a PCI bus id.
for field in ("uuid", "pci_bus_id"):
    values = [row.get(field) for row in rows.values()]
    check(len(set(values)) == len(values), f"{field}s shared between devices: {sorted(map(str, values))}")

# The node records name the node and its job.
jobs = {"vnode1": nodes_job, "vnode2": nodes_job}
for node in ("vnode1", "vnode2", "vnode3", "vnode4"):
    record = json.load(open(os.path.join(results, node, "slurm.json")))
    check(record["node"] == node, f"{node}: record names {record['node']}")
    check(record["exit_status"] == (3 if node == "vnode3" else 0), f"{node}: exit status {record['exit_status']}")
    if node in jobs:
        check(str(record["job_id"]) == jobs[node] and record["array_task_id"] is None, f"{node}: job {record}")
    else:
        check(str(record["array_job_id"]) == array_job and record["array_task_id"] in (0, 1), f"{node}: job {record}")
    check(rows[(node, 0)]["job"] == (jobs[node] if node in jobs else f"{array_job}_{record['array_task_id']}"),
          f"{node}: job in the report {rows[(node, 0)]['job']}")

flagged = {key for key, row in rows.items() if row["flags"]}
check(flagged == {("vnode2", 1), ("vnode3", 0), ("vnode4", 1)}, f"flagged: {sorted(flagged)}")
flagged_csv = {(r["node"], int(r["device"])) for r in csv.DictReader(open(os.path.join(results, "fleet.csv"))) if r["flags"]}
check(flagged_csv == flagged, f"flagged in the CSV: {sorted(flagged_csv)}")

# Each row on a line of its own that ends with its flags ("-" for none), and
# the count of the flagged beneath.
lines = open(table).read().splitlines()
for (node, device), row in sorted(rows.items()):
    shown = [line for line in lines if line.split()[:2] == [node, str(device)]]
    flags = "; ".join(row["flags"]) or "-"
    check(len(shown) == 1 and shown[0].endswith("  " + flags), f"{node}/{device} in the table: {shown}")
count = f"{len(flagged)} of {len(report['rows'])} rows flagged, {len(report['skipped_files'])} files skipped"
check(count in lines, f"the table does not say {count!r}")

# One chart for the one device name, beside fleet.json, with every device.
charts = [chart["file"] for chart in report["charts"]]
check(len(charts) == 1 and all(os.path.isfile(os.path.join(results, chart)) for chart in charts),
      f"charts {charts}")
check(all(row["chart"] in charts for row in rows.values()), "a device in no chart")

for problem in problems:
    print("fleet_test:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
echo "fleet_test: the report flags exactly the planted problems"

# Every JSON file the jobs and the report wrote matches its schema.
find "$results" -name '*.json' -print0 | xargs -0 python3 "$validator" ||
  fail "a file does not match its schema"
echo "fleet_test: every file matches its schema"

# From flags to drained nodes: the report's drain list, through Slurm's own
# scontrol, drains exactly the flagged nodes with their reasons.
set +e
"$veloria" report "$results" --output "$scratch/drain-report" --drain-list "$scratch/drain.txt" --drain \
  > "$scratch/drain.out" 2>&1
status=$?
set -e
cat "$scratch/drain.out"
[[ $status -eq 1 ]] || fail "the report with --drain exits with $status, not 1"
expected="vnode2 veloria: device 1 slow blocks
vnode3 veloria: device 0 memory errors
vnode4 veloria: device 1 slow device"
[[ $(<"$scratch/drain.txt") == "$expected" ]] || fail "the drain list is: $(<"$scratch/drain.txt")"
drained=$(sinfo -h -N -o '%N|%t|%E' | sort -u)
expected_sinfo="vnode1|idle|none
vnode2|drain|veloria: device 1 slow blocks
vnode3|drain|veloria: device 0 memory errors
vnode4|drain|veloria: device 1 slow device"
[[ $drained == "$expected_sinfo" ]] || fail "sinfo shows: $drained"
scontrol update nodename='vnode[2-4]' state=resume || fail "scontrol did not resume the nodes"
for _ in $(seq 60); do
  [[ $(sinfo -h -o '%t' | sort -u) == idle ]] && break
  sleep 0.5
done
[[ $(sinfo -h -o '%t' | sort -u) == idle ]] || fail "the nodes did not resume: $(sinfo 2>&1)"
echo "fleet_test: exactly the flagged nodes were drained, and resumed"

# The second round over the same nodes, against the first as its baseline.
cp "$results/fleet.json" "$scratch/baseline.json"
round=2
results=$scratch/results2
nodes_job=$(submit --nodes=2 --nodelist='vnode[1-2]') || fail "sbatch --nodes=2 failed"
array_job=$(submit --array=0-1 --exclude='vnode[1-2]') || fail "sbatch --array=0-1 failed"
wait_for "$nodes_job" "$array_job"
set +e
"$veloria" report "$results" --baseline "$scratch/baseline.json" > "$scratch/report2.txt" 2>&1
status=$?
set -e
cat "$scratch/report2.txt"
[[ $status -eq 1 ]] || fail "the report against the baseline exits with $status, not 1"
find "$results" -name '*.json' -print0 | xargs -0 python3 "$validator" ||
  fail "a file of the second round does not match its schema"
python3 - "$results" "$scratch/baseline.json" <<'EOF' || fail "the report against the baseline is not what the changes make"
import json, os, sys

results, baseline = sys.argv[1:]
report = json.load(open(os.path.join(results, "fleet.json")))
earlier = {(r["node"], r["device"]): r for r in json.load(open(baseline))["rows"]}
rows = {(r["node"], r["device"]): r for r in report["rows"]}
problems = []

def check(condition, text):
    if not condition:
        problems.append(text)

def kinds(flags):
    return sorted(flag.split(":")[0] for flag in flags)

check(set(rows) == set(earlier), f"rows {sorted(rows)} against {sorted(earlier)}")
check(report["baseline"]["file"] == baseline, f"baseline {report['baseline']}")
# Each node's devices tell themselves apart from every other node's.
uuids = [row["uuid"] for row in rows.values()]
check(len(set(uuids)) == len(uuids) and report["warnings"] == [], f"UUIDs {uuids}, warnings {report['warnings']}")
for key, row in sorted(rows.items()):
    check(row["baseline"] is not None and row["baseline"]["node"] == key[0], f"{key}: baseline {row['baseline']}")
    if key == ("vnode1", 0):
        check(kinds(row["flags"]) == ["regressed"], f"{key}: {row['flags']}")
        check(abs(row["median_change"] - (1 / 1.08 - 1)) < 0.002, f"{key}: change {row['median_change']}")
    elif key == ("vnode1", 1):
        check(kinds(row["flags"]) == ["memory errors"], f"{key}: {row['flags']}")
        check(row["new_blocks_with_errors"] == [3], f"{key}: new errors in {row['new_blocks_with_errors']}")
    else:
        check(kinds(row["flags"]) == kinds(earlier[key]["flags"]), f"{key}: {row['flags']} against {earlier[key]['flags']}")
        check(row["new_slow_blocks"] == [] and row["new_blocks_with_errors"] == [], f"{key}: new {row}")
        check(abs(row["median_change"]) < 0.002, f"{key}: change {row['median_change']}")

for problem in problems:
    print("fleet_test:", problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
echo "fleet_test: the baseline flags exactly the device made slower and the block newly faulty"
