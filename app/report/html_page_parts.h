// The report page's fixed parts: its styles, its body before the data, and
// the script that shows the data. The script puts every text of the results
// into the page as text nodes and attribute values, never as markup. The
// markers' colours are of the Okabe-Ito palette, told apart by colour-blind
// readers too, and each kind has a shape of its own.
#pragma once

#include <string_view>

namespace html_page {

// Holds three pieces of one page that depend on each other by id and class name, so a rename in
// one must be made in the others. Style and Script carry no tags of their own and need a style and
// a script element around them. Script parses JSON from an element with id veloria-data and looks
// up Body's elements as soon as it runs, so both must come before it. Status colours come from
// classes built as "s-" plus the row's status; a status without such a rule keeps only the plain
// pill. Sort arrows are drawn from the aria-sort attribute that sortBy sets.
inline constexpr std::string_view Style = R"page(
:root { --ink: #1b1f24; --muted: #5b6470; --line: #d7dbe0; --band: #f5f7f9; --accent: #0072B2; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color: var(--ink); background: #fff; }
header { padding: 16px 24px 8px; border-bottom: 1px solid var(--line); background: var(--band); }
h1 { font-size: 20px; margin: 0 0 2px; }
h2 { font-size: 16px; margin: 0; }
h3 { font-size: 14px; margin: 16px 0 6px; }
main { padding: 12px 24px 32px; max-width: 1500px; }
#subtitle { margin: 0; color: var(--muted); overflow-wrap: anywhere; }
.cards { display: flex; flex-wrap: wrap; gap: 12px; margin: 4px 0 12px; }
.card { border: 1px solid var(--line); border-radius: 6px; padding: 8px 14px; min-width: 120px; }
.card .value { font-size: 22px; font-weight: 600; }
.card .label { color: var(--muted); }
.card.bad { border-color: #D55E00; }
.card.bad .value { color: #B34A00; }
.notes { margin: 4px 0 12px; padding-left: 20px; }
.notes li { overflow-wrap: anywhere; }
.toolbar { display: flex; align-items: center; gap: 18px; margin: 16px 0 8px; }
.toolbar label { cursor: pointer; }
#shown { color: var(--muted); }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 5px 8px; border-bottom: 1px solid var(--line); text-align: left; vertical-align: top; }
th { background: var(--band); position: sticky; top: 0; z-index: 1; }
th button { all: unset; cursor: pointer; font-weight: 600; white-space: nowrap; }
th button:focus-visible { outline: 2px solid var(--accent); }
th[aria-sort="ascending"] button::after { content: " \25B2"; font-size: 10px; }
th[aria-sort="descending"] button::after { content: " \25BC"; font-size: 10px; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; overflow-wrap: anywhere; }
td.findings { max-width: 420px; overflow-wrap: anywhere; }
td.node, td.name { overflow-wrap: anywhere; max-width: 220px; }
#devices tbody tr { cursor: pointer; }
#devices tbody tr:hover { background: #eef4fa; }
#devices tbody tr.selected { background: #dbeaf7; outline: 2px solid var(--accent); outline-offset: -2px; }
#devices tbody tr:focus-visible { outline: 2px solid var(--accent); outline-offset: -2px; }
.status { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 12px; font-weight: 600; border: 1px solid; white-space: nowrap; }
.s-ok { color: #00664a; border-color: #009E73; background: #e6f5f0; }
.s-notice { color: #8a3f6a; border-color: #CC79A7; background: #f8edf3; }
.s-degraded { color: #7a5200; border-color: #E69F00; background: #fdf3dd; }
.s-incomplete { color: #005a8c; border-color: #56B4E9; background: #e8f4fb; }
.s-failure, .s-fault { color: #9c3b00; border-color: #D55E00; background: #fbe9df; }
#detail { margin-top: 20px; border-top: 2px solid var(--line); padding-top: 8px; }
#detail .columns { display: flex; flex-wrap: wrap; gap: 24px; }
#detail .columns > div { flex: 1 1 320px; min-width: 300px; }
.chart { width: 100%; max-width: 1100px; height: auto; border: 1px solid var(--line); border-radius: 6px; background: #fff; }
.chart text { font: 12px system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; fill: var(--ink); }
.chart .tick { fill: var(--muted); }
.chart .grid { stroke: #eceff2; }
.chart .axis { stroke: #8c949e; }
dl.values { display: grid; grid-template-columns: max-content 1fr; gap: 2px 14px; margin: 0; }
dl.values dt { color: var(--muted); }
dl.values dd { margin: 0; overflow-wrap: anywhere; }
table.small { width: auto; min-width: 320px; }
.muted { color: var(--muted); }
ul.findings { margin: 4px 0; padding-left: 20px; }
ul.findings li { overflow-wrap: anywhere; }
)page";

// The body and its header row start nearly empty because the script fills them, but the skeleton
// has to be there: the script takes the table's first head row and first tbody by position and
// appends to them without creating either. The detail section stays hidden until choose() has
// replaced its children for a row. The heading is a placeholder that the script overwrites
// according to the kind of report. The body element is left open here, which leaves room for the
// data element and the script after it; the closing tags have to come from whatever assembles the
// page.
inline constexpr std::string_view Body = R"page(<body>
<header>
<h1 id="heading">Veloria</h1>
<p id="subtitle"></p>
</header>
<main>
<noscript><p>This page draws its tables and charts with its own script; allow scripts for this file to see them.</p></noscript>
<section id="summary" aria-label="Summary"></section>
<section aria-label="Devices">
<div class="toolbar"><h2>Devices</h2>
<label><input type="checkbox" id="flagged-only"> Flagged devices only</label>
<span id="shown"></span></div>
<table id="devices"><thead><tr></tr></thead><tbody></tbody></table>
<p class="muted">Click a column's title to sort by it, and a row to see its device below.</p>
</section>
<section id="detail" aria-label="Chosen device" hidden></section>
</main>
)page";

// Sorting and filtering rearrange only indices; rows keeps its order, so chosen and data-row still
// name the same row after fillTable rebuilds the table. Each block is an array of number, bytes
// per second or null, and error count. They must be in ascending order, since chart() takes its x
// range from the first and last. A null breaks the bandwidth line and puts markers on the axis.
// For a highest of 100 GB/s, niceStep(105, 5) needs at least 21 and picks 25, so the axis ends at
// 125. blockList turns 3, 4, 5, 9 into "3-5, 9". A single row is opened at once.
inline constexpr std::string_view Script = R"page(
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("veloria-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";
  const GB = 1e9;
  const rows = data.rows;

  function el(tag, attributes, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === "class") element.className = value; else element.setAttribute(name, value);
    }
    for (const child of children) {
      if (child !== null && child !== undefined) element.append(child instanceof Node ? child : String(child));
    }
    return element;
  }
  function svg(tag, attributes, text) {
    const element = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) element.setAttribute(name, String(value));
    if (text !== undefined) element.textContent = text;
    return element;
  }
  const missing = (value) => value === null || value === undefined;
  const gbps = (value) => missing(value) ? "\u2013" : (value / GB).toFixed(2);
  const percent = (value) => missing(value) ? "\u2013" : Math.round(value * 100) + "%";
  const plain = (value) => missing(value) ? "\u2013" : typeof value === "boolean" ? (value ? "yes" : "no") : String(value);
  function blockList(numbers) {
    const parts = [];
    for (let i = 0; i < numbers.length; ) {
      let j = i;
      while (j + 1 < numbers.length && numbers[j + 1] === numbers[j] + 1) ++j;
      parts.push(j > i ? numbers[i] + "-" + numbers[j] : String(numbers[i]));
      i = j + 1;
    }
    return parts.join(", ");
  }
  const isDevice = (row) => row.file !== "" || row.disappeared;
  const flagged = (row) => row.findings.length > 0;

  // The heading and the summary.
  const fleet = data.kind === "fleet";
  document.getElementById("heading").textContent = fleet ? "Veloria fleet report" : "Veloria run";
  const written = data.provenance || {};
  document.getElementById("subtitle").textContent = data.folder + " \u00b7 written " + plain(written.written) +
      " by veloria " + plain(written.version) + " (" + plain(written.commit) + ") on " + plain(written.host);

  function card(value, label, bad) {
    return el("div", {class: bad ? "card bad" : "card"}, el("div", {class: "value"}, value), el("div", {class: "label"}, label));
  }
  const devices = rows.filter(isDevice).length;
  const flaggedRows = rows.filter(flagged).length;
  const nodes = new Set(rows.map((row) => row.node)).size;
  const summary = document.getElementById("summary");
  summary.append(el("div", {class: "cards"},
      card(devices, devices === 1 ? "device" : "devices", false),
      card(flaggedRows, flaggedRows === 1 ? "row flagged" : "rows flagged", flaggedRows > 0),
      card(nodes, nodes === 1 ? "node" : "nodes", false),
      card(data.skipped.length, data.skipped.length === 1 ? "file skipped" : "files skipped", data.skipped.length > 0)));
  if (flaggedRows === 0 && data.skipped.length === 0) summary.append(el("p", {}, "No device flagged."));
  if (data.skipped.length) {
    summary.append(el("h3", {}, "Skipped files"));
    summary.append(el("ul", {class: "notes", id: "skipped"},
        ...data.skipped.map((file) => el("li", {}, el("code", {}, file.file), ": it " + file.reason))));
  }
  if (data.warnings.length) {
    summary.append(el("h3", {}, "Warnings"));
    summary.append(el("ul", {class: "notes", id: "warnings"}, ...data.warnings.map((warning) => el("li", {}, warning))));
  }
  const limits = data.thresholds;
  summary.append(el("p", {class: "muted", id: "settings"},
      (fleet ? "Baseline: " + (data.baseline ? data.baseline.file + " (written " + plain(data.baseline.written) + ")" : "none") + ". " : "") +
      "Thresholds: device " + limits.device + ", block " + limits.block + ", peak " + limits.peak +
      ", variation " + limits.variation + (data.baseline ? ", regression " + limits.regression : "") + "."));

  // The table: each column's title, sort value and cell.
  const columns = [
    {title: "Node", value: (row) => row.node, class: "node"},
    {title: "Device", value: (row) => row.device, number: true},
    {title: "Name", value: (row) => row.name, class: "name"},
    {title: "UUID", value: (row) => row.uuid, class: "mono"},
    {title: "Median GB/s", value: (row) => row.median_bandwidth_bytes_per_second, text: gbps, number: true, exact: true},
    {title: "Lowest GB/s", value: (row) => row.lowest_bandwidth_bytes_per_second, text: gbps, number: true, exact: true},
    {title: "Peak share", value: (row) => row.median_peak_share, text: percent, number: true},
    {title: "Errors", value: (row) => row.errors, number: true},
    {title: "Status", value: (row) => row.rank, cell: (row) => el("span", {class: "status s-" + row.status}, row.status)},
    {title: "Findings", value: (row) => row.findings_short.join("; "), class: "findings"},
  ];
  const table = document.getElementById("devices");
  const headerRow = table.tHead.rows[0];
  const body = table.tBodies[0];
  let order = rows.map((row, index) => index);
  let sortColumn = -1, sortDescending = false, chosen = -1;

  columns.forEach((column, index) => {
    const button = el("button", {type: "button"}, column.title);
    button.addEventListener("click", () => sortBy(index));
    headerRow.append(el("th", {class: column.number ? "num" : "", "aria-sort": "none", "data-column": column.title}, button));
  });

  function compare(a, b, column) {
    const x = column.value(rows[a]), y = column.value(rows[b]);
    // Missing values last whichever way.
    if (missing(x) || missing(y)) return missing(x) === missing(y) ? a - b : missing(x) ? 1 : -1;
    const sign = sortDescending ? -1 : 1;
    if (typeof x === "number" && typeof y === "number") return x !== y ? sign * (x - y) : a - b;
    const text = String(x).localeCompare(String(y), undefined, {numeric: true});
    return text !== 0 ? sign * text : a - b;
  }
  function sortBy(index) {
    sortDescending = index === sortColumn ? !sortDescending : false;
    sortColumn = index;
    order = rows.map((row, i) => i).sort((a, b) => compare(a, b, columns[index]));
    Array.from(headerRow.cells).forEach((cell, i) =>
        cell.setAttribute("aria-sort", i === index ? (sortDescending ? "descending" : "ascending") : "none"));
    fillTable();
  }
  const onlyFlagged = document.getElementById("flagged-only");
  onlyFlagged.addEventListener("change", fillTable);

  function fillTable() {
    const shown = order.filter((index) => !onlyFlagged.checked || flagged(rows[index]));
    body.replaceChildren(...shown.map((index) => {
      const row = rows[index];
      const line = el("tr", {tabindex: "0", "data-row": index, "data-status": row.status,
                             class: (flagged(row) ? "flagged" : "") + (index === chosen ? " selected" : "")});
      for (const column of columns) {
        const value = column.value(row);
        const content = column.cell ? column.cell(row) : column.text ? column.text(value) : plain(value);
        const cell = el("td", {class: (column.number ? "num " : "") + (column.class || "")}, content);
        if (column.exact && !missing(value)) cell.title = value + " bytes/s";
        line.append(cell);
      }
      line.addEventListener("click", () => choose(index));
      line.addEventListener("keydown", (event) => {
        if (event.key === "Enter" || event.key === " ") { event.preventDefault(); choose(index); }
      });
      return line;
    }));
    document.getElementById("shown").textContent = "Showing " + shown.length + " of " + rows.length + " rows";
  }

  // The chart of a device's blocks: its bandwidth as a line, a marker of its
  // own shape for each kind of block flagged, stacked where one block has more.
  const kinds = [
    {kind: "errors", label: "memory errors", colour: "#D55E00", shape: "cross", blocks: (row) => row.blocks_with_errors},
    {kind: "ecc", label: "ECC errors", colour: "#009E73", shape: "diamond", blocks: (row) => row.blocks_with_ecc_errors},
    {kind: "slow", label: "slow", colour: "#E69F00", shape: "triangle", blocks: (row) => row.slow_blocks},
    {kind: "throttled", label: "throttled", colour: "#CC79A7", shape: "square", blocks: (row) => row.throttled_blocks},
    {kind: "unmeasured", label: "not measured", colour: "#000000", shape: "circle",
     blocks: (row) => row.blocks.filter((block) => missing(block[1])).map((block) => block[0])},
  ];
  function glyph(shape, colour, x, y, size) {
    const s = size;
    switch (shape) {
      case "cross": return svg("path", {d: `M${x - s} ${y - s}L${x + s} ${y + s}M${x - s} ${y + s}L${x + s} ${y - s}`,
                                       stroke: colour, "stroke-width": 2.5, fill: "none"});
      case "diamond": return svg("path", {d: `M${x} ${y - s - 1}L${x + s + 1} ${y}L${x} ${y + s + 1}L${x - s - 1} ${y}Z`,
                                         fill: colour, stroke: "#fff", "stroke-width": 1});
      case "triangle": return svg("path", {d: `M${x - s} ${y - s}L${x + s} ${y - s}L${x} ${y + s}Z`,
                                          fill: colour, stroke: "#fff", "stroke-width": 1});
      case "square": return svg("rect", {x: x - s + 1, y: y - s + 1, width: 2 * s - 2, height: 2 * s - 2,
                                        fill: colour, stroke: "#fff", "stroke-width": 1});
      default: return svg("circle", {cx: x, cy: y, r: s - 1, fill: "#fff", stroke: colour, "stroke-width": 1.8});
    }
  }
  function niceStep(range, count) {
    const rough = range / count, power = Math.pow(10, Math.floor(Math.log10(rough)));
    for (const factor of [1, 2, 2.5, 5, 10]) if (factor * power >= rough) return factor * power;
    return 10 * power;
  }
  function chart(row) {
    const blocks = row.blocks;
    if (!blocks.length) return el("p", {class: "muted"}, "No block of this device was recorded.");
    const width = 1000, height = 360, left = 60, right = 18, top = 56, bottom = 46;
    const first = blocks[0][0], last = blocks[blocks.length - 1][0];
    let highest = 0;
    for (const block of blocks) if (!missing(block[1]) && block[1] > highest) highest = block[1];
    const yStep = niceStep(Math.max(highest / GB, 1e-9) * 1.05, 5);
    const yTop = Math.ceil(highest / GB * 1.05 / yStep) * yStep || yStep;
    const x = (number) => left + (last === first ? 0.5 : (number - first) / (last - first)) * (width - left - right);
    const y = (bytes) => height - bottom - (bytes / GB) / yTop * (height - top - bottom);
    const root = svg("svg", {class: "chart", viewBox: `0 0 ${width} ${height}`, role: "img", id: "block-chart",
                             "aria-label": "Bandwidth per block"});
    for (let value = 0; value <= yTop + yStep / 2; value += yStep) {
      root.append(svg("line", {class: "grid", x1: left, x2: width - right, y1: y(value * GB), y2: y(value * GB)}));
      root.append(svg("text", {class: "tick", x: left - 6, y: y(value * GB) + 4, "text-anchor": "end"},
                      Number(value.toFixed(3)).toString()));
    }
    const xStep = Math.max(1, Math.ceil(niceStep(Math.max(last - first, 1), 10)));
    for (let number = Math.ceil(first / xStep) * xStep; number <= last; number += xStep) {
      if (number < first) continue;
      root.append(svg("text", {class: "tick", x: x(number), y: height - bottom + 16, "text-anchor": "middle"}, String(number)));
    }
    root.append(svg("line", {class: "axis", x1: left, x2: width - right, y1: height - bottom, y2: height - bottom}));
    root.append(svg("line", {class: "axis", x1: left, x2: left, y1: top - 6, y2: height - bottom}));
    root.append(svg("text", {x: 14, y: (top + height - bottom) / 2, transform: `rotate(-90 14 ${(top + height - bottom) / 2})`,
                             "text-anchor": "middle"}, "GB/s"));
    root.append(svg("text", {x: (left + width - right) / 2, y: height - 8, "text-anchor": "middle"}, "memory block"));
    const median = row.median_bandwidth_bytes_per_second;
    if (!missing(median)) {
      root.append(svg("line", {x1: left, x2: width - right, y1: y(median), y2: y(median), stroke: "#56B4E9",
                               "stroke-width": 1.5, "stroke-dasharray": "6 4"}));
      const slow = median * data.thresholds.block;
      root.append(svg("line", {x1: left, x2: width - right, y1: y(slow), y2: y(slow), stroke: "#E69F00",
                               "stroke-width": 1, "stroke-dasharray": "2 3"}));
    }
    let path = "", pen = false;
    for (const block of blocks) {
      if (missing(block[1])) { pen = false; continue; }
      path += (pen ? "L" : "M") + x(block[0]).toFixed(1) + " " + y(block[1]).toFixed(1);
      pen = true;
    }
    root.append(svg("path", {d: path, fill: "none", stroke: "#0072B2", "stroke-width": 1.8, "stroke-linejoin": "round",
                             id: "bandwidth-line"}));
    if (blocks.length <= 200) {
      for (const block of blocks) {
        if (!missing(block[1])) root.append(svg("circle", {cx: x(block[0]), cy: y(block[1]), r: 2, fill: "#0072B2"}));
      }
    }
    const bandwidthOf = new Map(blocks.map((block) => [block[0], block[1]]));
    const stacked = new Map();
    const markers = svg("g", {id: "markers"});
    for (const kind of kinds) {
      for (const number of kind.blocks(row)) {
        const bandwidth = bandwidthOf.get(number);
        const count = stacked.get(number) || 0;
        stacked.set(number, count + 1);
        const atY = (missing(bandwidth) ? height - bottom : y(bandwidth)) - count * 13;
        const marker = glyph(kind.shape, kind.colour, x(number), atY, 6);
        marker.setAttribute("class", "marker");
        marker.setAttribute("data-kind", kind.kind);
        marker.setAttribute("data-block", String(number));
        marker.append(svg("title", {}, "block " + number + ": " + kind.label +
                          (missing(bandwidth) ? "" : ", " + gbps(bandwidth) + " GB/s")));
        markers.append(marker);
      }
    }
    root.append(markers);
    // The legend, across the top: the line, the median, the slow threshold and each marker.
    const legend = svg("g", {id: "legend"});
    // A second line where the first is full.
    let at = left, line = 0;
    const item = (draw, label) => {
      const length = 30 + label.length * 6.6;
      if (at + length > width - right && at > left && line === 0) { at = left; line = 1; }
      legend.append(draw(at + 8, 16 + line * 20));
      legend.append(svg("text", {x: at + 20, y: 20 + line * 20}, label));
      at += length;
    };
    item((cx, cy) => svg("line", {x1: cx - 8, x2: cx + 8, y1: cy, y2: cy, stroke: "#0072B2", "stroke-width": 2}), "bandwidth");
    if (!missing(median)) {
      item((cx, cy) => svg("line", {x1: cx - 8, x2: cx + 8, y1: cy, y2: cy, stroke: "#56B4E9", "stroke-width": 1.5,
                                    "stroke-dasharray": "6 4"}), "median " + gbps(median) + " GB/s");
      item((cx, cy) => svg("line", {x1: cx - 8, x2: cx + 8, y1: cy, y2: cy, stroke: "#E69F00", "stroke-width": 1,
                                    "stroke-dasharray": "2 3"}), "slow below " + Math.round(data.thresholds.block * 100) + "%");
    }
    for (const kind of kinds) {
      item((cx, cy) => glyph(kind.shape, kind.colour, cx, cy, 6), kind.label + " (" + kind.blocks(row).length + ")");
    }
    legend.querySelectorAll("text").forEach((text) => text.setAttribute("class", "legend-label"));
    root.append(legend);
    return root;
  }

  // Labels of the values the detail shows; a key not named here shows as itself.
  const labels = {
    available: "management library", unavailable_reason: "why not", library: "library", matched_by: "matched by",
    nvml_version: "NVML version", driver_version: "driver version", memory_bus_width_bits: "memory bus width (bits)",
    max_memory_clock_mhz: "highest memory clock (MHz)", peak_bandwidth_bytes_per_second: "theoretical peak (GB/s)",
    median_peak_share: "median's share of the peak", ecc_errors_during_run: "ECC errors during the run",
    ecc_corrected_errors: "ECC errors in blocks, corrected", ecc_uncorrected_errors: "ECC errors in blocks, uncorrected",
    row_remapping_pending: "row remapping pending", row_remapping_failed: "row remapping failed",
    memory_clock_lowest_mhz: "memory clock, lowest (MHz)", memory_clock_highest_mhz: "memory clock, highest (MHz)",
    sm_clock_lowest_mhz: "SM clock, lowest (MHz)", sm_clock_highest_mhz: "SM clock, highest (MHz)",
    temperature_highest_celsius: "temperature, highest (\u00b0C)", power_highest_watts: "power, highest (W)",
    file: "result file", uuid: "UUID", pci_bus_id: "PCI bus id", job: "Slurm job", exit_status: "node's exit status",
    run_started: "run started", run_ended: "run ended", host: "host", version: "program version", commit: "commit",
    kernel_file: "kernel file", kernel_sha256: "kernel SHA-256",
    node: "node", median_bandwidth_bytes_per_second: "median (GB/s)", errors: "memory errors",
    new_slow_blocks: "new slow blocks", new_blocks_with_errors: "new blocks with errors",
  };
  function shown(key, value) {
    if (Array.isArray(value)) return value.length ? blockList(value) : "none";
    if (key.endsWith("_bytes_per_second")) return missing(value) ? "\u2013" : gbps(value);
    if (key.endsWith("_share")) return percent(value);
    if (key === "available") return missing(value) ? "\u2013" : value ? "read" : "not read";
    return plain(value);
  }
  const provenanceOrder = ["file", "uuid", "pci_bus_id", "job", "exit_status", "run_started", "run_ended", "host",
                           "version", "commit", "kernel_file", "kernel_sha256", "driver_version", "nvml_version"];
  // In the order given, else the order the labels are named, then any other key.
  function values(object, id, order) {
    const list = el("dl", {class: "values", id: id});
    const keys = (order || Object.keys(labels)).filter((key) => key in object);
    keys.push(...Object.keys(object).filter((key) => !(key in labels)));
    for (const key of keys) {
      const value = object[key];
      const item = el("dd", {}, shown(key, value));
      if (key.endsWith("_bytes_per_second") && !missing(value)) item.title = value + " bytes/s";
      list.append(el("dt", {}, labels[key] || key.replace(/_/g, " ")), item);
    }
    return list;
  }
  function health(gpu) {
    const keys = [...new Set([...Object.keys(gpu.before || {}), ...Object.keys(gpu.after || {})])];
    if (!keys.length) return null;
    const lines = keys.map((key) => el("tr", {}, el("td", {}, key.replace(/_/g, " ")),
        el("td", {class: "num"}, plain((gpu.before || {})[key])), el("td", {class: "num"}, plain((gpu.after || {})[key]))));
    return el("table", {class: "small", id: "gpu-health"},
        el("thead", {}, el("tr", {}, el("th", {}, "reading"), el("th", {class: "num"}, "before"), el("th", {class: "num"}, "after"))),
        el("tbody", {}, ...lines));
  }
  function slowest(row) {
    const median = row.median_bandwidth_bytes_per_second;
    const marked = new Map();
    for (const kind of kinds) for (const number of kind.blocks(row)) marked.set(number, [...(marked.get(number) || []), kind.label]);
    const measured = row.blocks.filter((block) => !missing(block[1])).sort((a, b) => a[1] - b[1] || a[0] - b[0]).slice(0, 10);
    if (!measured.length) return el("p", {class: "muted"}, "No block was measured.");
    return el("table", {class: "small", id: "slowest"},
        el("thead", {}, el("tr", {}, el("th", {class: "num"}, "block"), el("th", {class: "num"}, "GB/s"),
            el("th", {class: "num"}, "of median"), el("th", {class: "num"}, "errors"), el("th", {}, "marked"))),
        el("tbody", {}, ...measured.map((block) => el("tr", {},
            el("td", {class: "num"}, block[0]), el("td", {class: "num", title: block[1] + " bytes/s"}, gbps(block[1])),
            el("td", {class: "num"}, missing(median) || median <= 0 ? "\u2013" : percent(block[1] / median)),
            el("td", {class: "num"}, plain(block[2])), el("td", {}, (marked.get(block[0]) || []).join(", "))))));
  }

  function choose(index) {
    chosen = index;
    for (const line of body.rows) line.classList.toggle("selected", Number(line.dataset.row) === index);
    const row = rows[index];
    const detail = document.getElementById("detail");
    const title = row.node + (missing(row.device) ? "" : " \u00b7 device " + row.device) +
        (missing(row.name) ? "" : " \u00b7 " + row.name);
    const findings = row.findings.length
        ? el("ul", {class: "findings", id: "findings"}, ...row.findings.map((text) => el("li", {}, text)))
        : el("p", {id: "findings"}, "No findings.");
    const gpuPart = el("div", {}, el("h3", {}, "GPU readings"));
    if (row.gpu) {
      const shownKeys = ([key, value]) => key !== "before" && key !== "after" && !(key === "unavailable_reason" && missing(value));
      gpuPart.append(values(Object.fromEntries(Object.entries(row.gpu).filter(shownKeys)), "gpu"));
      const table = health(row.gpu);
      if (table) gpuPart.append(el("h3", {}, "Memory health"), table);
    } else {
      gpuPart.append(el("p", {class: "muted"}, "The result holds nothing of the GPU's management library."));
    }
    gpuPart.append(el("h3", {}, "Over the blocks"), values(row.block_readings, "block-readings"));
    gpuPart.append(el("h3", {}, "During the run"), values(row.gpu_figures, "gpu-figures"));
    const origin = el("div", {}, el("h3", {}, "Provenance"),
        values(Object.assign({file: row.file || "\u2013", pci_bus_id: row.pci_bus_id, uuid: row.uuid}, row.provenance), "provenance",
               provenanceOrder));
    if (row.baseline) origin.append(el("h3", {}, "Baseline"), values(row.baseline, "baseline"));
    detail.replaceChildren(
        el("h2", {id: "detail-title"}, title),
        el("h3", {}, "Findings"), findings,
        el("h3", {}, "Bandwidth per block"), chart(row),
        el("div", {class: "columns"},
            el("div", {}, el("h3", {}, "Slowest blocks"), slowest(row)), gpuPart, origin));
    detail.hidden = false;
  }

  fillTable();
  if (rows.length === 1) choose(0);
})();
)page";

}  // namespace html_page
