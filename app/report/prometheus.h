// The fleet report's figures as metrics in Prometheus's text exposition
// format (version 0.0.4), for node_exporter's textfile collector: a series
// per device, labelled with its node, the driver's number, its UUID and name,
// and again as the exporter of NVIDIA's data-center GPU manager labels the
// same GPU (gpu, UUID, pci_bus_id, modelName, Hostname), so that its series
// join Veloria's on(UUID).
#pragma once

#include <string>
#include <vector>

#include "fleet_report.h"

struct PrometheusOptions {
    bool blocks = false;  // a series per block too: its bandwidth and its errors
};

// A gauge per figure of each row; a figure the row lacks has no sample. Every
// kind of finding (FindingKinds) is a 0/1 gauge of every row, so that an alert can
// tell a healthy device from one not reported; so is the health of every row. A label value that is not
// UTF-8 text has its bytes replaced by U+FFFD, which the warnings name.
std::string FormatPrometheus(const FleetReport& report, const PrometheusOptions& options,
                             std::vector<std::string>* warnings = nullptr);

// A label value as the format writes it: UTF-8 text (U+FFFD for each byte
// that is not), backslash, double quote and newline escaped.
std::string PrometheusLabelValue(const std::string& value);
