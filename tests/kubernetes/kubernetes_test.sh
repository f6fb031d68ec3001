#!/usr/bin/env bash
# Every manifest of contrib/kubernetes and every object "veloria report
# --kubernetes" writes, checked against the Kubernetes API's own schemas
# (validate.mjs). The objects come from a report over two simulated nodes on
# the software device, one with a planted memory fault: the faulty node must
# be labelled fail and tainted, its GPU get a DeviceTaintRule by its UUID,
# and the clean one be labelled pass without a taint.
#
#   kubernetes_test.sh <veloria> <software device library> <manifests folder>
#
# The schemas are the npm package that scripts/install-deps installs into
# node_modules beside this script. Exit 77 (skipped) without it, unless
# VELORIA_REQUIRE_KUBERNETES_SCHEMAS=1, where that is a failure.
set -euo pipefail

veloria=$(realpath "$1")
softgpu=$(realpath "$2")
manifests=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

skip() {
  echo "kubernetes_test: $*" >&2
  if [[ ${VELORIA_REQUIRE_KUBERNETES_SCHEMAS:-0} == 1 ]]; then exit 1; fi
  exit 77
}
command -v node >/dev/null || skip "node is not installed (scripts/install-deps installs it)"
[[ -d $here/node_modules/kubernetes-models ]] || skip "the schemas are not installed (scripts/install-deps installs them)"
python3 -c 'import yaml' 2>/dev/null || skip "python3-yaml is not installed"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Two nodes' results: gpu-a clean, gpu-b with a stuck bit in its second block.
for node in gpu-a gpu-b; do
  region=""
  [[ $node == gpu-b ]] && region="12M:64K:0x1"
  VELORIA_SOFTGPU_MEMORY_SIZE=32M VELORIA_SOFTGPU_CONTEXT_SHARE=0 VELORIA_SOFTGPU_BAD_REGION=$region \
    "$veloria" --headless --driver "$softgpu" --nvml none --block-size 8M --rounds 1 --estimate 16777216 \
    --verify --quiet --output "$scratch/results/$node" >/dev/null 2>&1 || true
done
status=0
"$veloria" report "$scratch/results" --output "$scratch/report" --kubernetes "$scratch/objects.yaml" \
  >/dev/null 2>"$scratch/report.err" || status=$?
[[ $status -eq 1 ]] || { echo "the report exited with $status, not 1 (flagged)" >&2; cat "$scratch/report.err" >&2; exit 1; }

# YAML to JSON: every document of every file, one array per file.
python3 - "$scratch" "$manifests"/*.yaml "$scratch/objects.yaml" <<'PYTHON'
import json, os, sys, yaml
out = sys.argv[1]
for i, path in enumerate(sys.argv[2:]):
    with open(path) as f:
        docs = [d for d in yaml.safe_load_all(f) if d is not None]
    with open(os.path.join(out, "%02d-%s.json" % (i, os.path.basename(path))), "w") as f:
        json.dump(docs, f)
PYTHON
(cd "$here" && node validate.mjs "$scratch"/*.json)

# What the objects say of each node and GPU.
python3 - "$scratch/objects.yaml" "$scratch/results/gpu-b/bandwidth.json" <<'PYTHON'
import json, sys, yaml
objects = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
uuid = json.load(open(sys.argv[2]))["device"]["uuid"]
nodes = {o["metadata"]["name"]: o for o in objects if o["kind"] == "Node"}
rules = [o for o in objects if o["kind"] == "DeviceTaintRule"]
problems = []
if sorted(nodes) != ["gpu-a", "gpu-b"]:
    problems.append("nodes %s" % sorted(nodes))
else:
    if nodes["gpu-a"]["metadata"]["labels"] != {"veloria.io/gpu-memory": "pass"} or nodes["gpu-a"]["spec"].get("taints"):
        problems.append("gpu-a is not a clean pass: %s" % nodes["gpu-a"])
    if nodes["gpu-b"]["metadata"]["labels"] != {"veloria.io/gpu-memory": "fail"}:
        problems.append("gpu-b is not labelled fail: %s" % nodes["gpu-b"])
    if nodes["gpu-b"]["spec"].get("taints") != [{"key": "veloria.io/gpu-memory", "value": "fail", "effect": "NoSchedule"}]:
        problems.append("gpu-b is not tainted: %s" % nodes["gpu-b"])
if len(rules) != 1 or uuid not in rules[0]["spec"]["deviceSelector"]["selectors"][0]["cel"]["expression"]:
    problems.append("not one DeviceTaintRule for %s: %s" % (uuid, rules))
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print("the objects label, taint and name the faulty GPU")
PYTHON
