#!/usr/bin/env bash
# Veloria on every node of a Slurm job: one task per node measures each of the
# node's GPUs (veloria --headless --device all) into <results>/<node>/, beside
# a record of the job (slurm.json). "veloria report <results>" then reads the
# whole fleet.
#
#   sbatch --nodes=8 veloria.sbatch <results folder> [veloria options]
#   sbatch --array=1-8 veloria.sbatch <results folder> [veloria options]
#
# The results folder must be on storage that every node shares. Options after
# it go to veloria (--verify, --block-size, ...). VELORIA names the program
# (default: veloria on the PATH). In an array each task takes a node of its
# own (--exclusive); a later task on the same node replaces its files.
#
#SBATCH --job-name=veloria
#SBATCH --ntasks-per-node=1
#SBATCH --exclusive
#SBATCH --output=veloria-%j.out
set -euo pipefail

if (($# < 1)); then
  echo "usage: sbatch [--nodes=N | --array=...] $0 <results folder> [veloria options]" >&2
  exit 2
fi
results=$1
shift
mkdir -p "$results"

# What each node runs: its own folder, the job's record, the measurement, and
# the record again with the exit status once the measurement is over.
node_step='
set -uo pipefail
results=$1
shift
host=$(uname -n)
node=${SLURMD_NODENAME:-${host%%.*}}
folder=$results/$node
mkdir -p "$folder"

json_text() {  # a JSON string, or null when empty
  if [[ -z $1 ]]; then printf null; return; fi
  local text=${1//\\/\\\\}
  text=${text//\"/\\\"}
  printf "\"%s\"" "$text"
}
record() {  # record <exit status or null>
  {
    printf "{\n"
    printf "  \"node\": %s,\n" "$(json_text "$node")"
    printf "  \"hostname\": %s,\n" "$(json_text "$host")"
    printf "  \"job_id\": %s,\n" "$(json_text "${SLURM_JOB_ID:-}")"
    printf "  \"array_job_id\": %s,\n" "$(json_text "${SLURM_ARRAY_JOB_ID:-}")"
    printf "  \"array_task_id\": %s,\n" "$(json_text "${SLURM_ARRAY_TASK_ID:-}")"
    printf "  \"started\": %s,\n" "$(json_text "$started")"
    printf "  \"finished\": %s,\n" "$(json_text "${finished:-}")"
    printf "  \"exit_status\": %s\n" "$1"
    printf "}\n"
  } > "$folder/slurm.json.part" && mv -f "$folder/slurm.json.part" "$folder/slurm.json"
}

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
record null
status=0
"${VELORIA:-veloria}" --headless --device all --output "$folder" "$@" > "$folder/console.txt" 2>&1 || status=$?
finished=$(date -u +%Y-%m-%dT%H:%M:%SZ)
record "$status"
echo "$node: exit status $status, results in $folder"
exit "$status"
'

# One task per node of the allocation (one node in an array task). A node's
# failure or finding leaves the others measuring.
exec srun --ntasks-per-node=1 --kill-on-bad-exit=0 bash -c "$node_step" veloria-node "$results" "$@"
