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

# What each node runs: its own folder (named as "veloria node-record" names
# the node), the job's record, the measurement, and the record again with the
# exit status once the measurement is over.
node_step='
set -uo pipefail
results=$1
shift
host=$(uname -n)
node=${SLURMD_NODENAME:-${host%%.*}}
folder=$results/$node
mkdir -p "$folder"

veloria=${VELORIA:-veloria}
# The program writes the record itself, in the layout the report reads.
"$veloria" node-record "$folder" || exit 1
status=0
"$veloria" --headless --device all --output "$folder" "$@" > "$folder/console.txt" 2>&1 || status=$?
"$veloria" node-record --exit-status "$status" "$folder" || exit 1
echo "$node: exit status $status, results in $folder"
exit "$status"
'

# One task per node of the allocation (one node in an array task). A node's
# failure or finding leaves the others measuring.
exec srun --ntasks-per-node=1 --kill-on-bad-exit=0 bash -c "$node_step" veloria-node "$results" "$@"
