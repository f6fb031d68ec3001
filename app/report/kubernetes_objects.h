// The report's verdict as Kubernetes objects for `kubectl apply`: each node
// labelled with its GPUs' memory health, a node whose GPU failed tainted so
// that no new work lands on it, and, for clusters that hand out GPUs through
// dynamic resource allocation, a taint on each failed GPU alone, by UUID.
#pragma once

#include <QDateTime>
#include <string>
#include <vector>

#include "fleet_report.h"

// The label and taint key, and what the label says.
inline constexpr const char* GpuMemoryLabel = "veloria.io/gpu-memory";
inline constexpr const char* GpuMemoryPass = "pass";
inline constexpr const char* GpuMemoryFail = "fail";
inline constexpr const char* GpuMemoryStale = "stale";
// The attribute domain under which the GPU driver for dynamic resource
// allocation publishes each GPU's UUID.
inline constexpr const char* GpuDeviceDriver = "gpu.nvidia.com";

// A node's verdict: fail when a GPU of it has a memory fault or a failed
// run, else stale when its latest run ended longer ago than maxAgeSeconds
// before now (or never ended), else pass.
struct NodeVerdict {
    std::string node;
    std::string state;
    std::vector<std::string> failedUuids;  // the failed GPUs that have a UUID of NVIDIA's form
};

std::vector<NodeVerdict> NodeVerdicts(const FleetReport& report, double maxAgeSeconds, const QDateTime& now,
                                      std::vector<std::string>& warnings);

// A YAML stream, one document per object: a Node (labels, and the taint on
// a failed one) per node whose name Kubernetes takes, and a DeviceTaintRule
// per failed GPU. Nodes it cannot name are left out with a warning.
std::string FormatKubernetesObjects(const std::vector<NodeVerdict>& verdicts);
