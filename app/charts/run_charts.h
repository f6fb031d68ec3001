// A run's two charts made from its record once the run is over: the charts
// the window shows of it, drawn and saved without one.
#pragma once

#include <QSize>
#include <memory>
#include <string>
#include <vector>

#include "chart_files.h"
#include "run_record.h"
#include "window_face.h"

class QChart;

namespace charts {

// The bandwidth chart: the title lines, the run's line of each block's first
// pass (a block with errors in the error colour, a throttled one marked),
// the GPU's readings (ChartedReadings) beside it on axes of their own in the
// order the blocks first gave them, and a soak's lines over its passes
// (SoakLines) once a second pass began. The overhead chart: each block's
// overhead. Without a run that started measuring, the title alone. The size
// to save it at is set for its blocks and right-hand axes. Needs a drawing
// application.
std::unique_ptr<QChart> MakeRunChart(WindowChart which, const RunRecord& record,
                                     const std::vector<std::string>& titleLines, QSize& size);

// A block in lines, for a tooltip over its point: its number, bandwidth
// (GB/s), overhead, errors, whether the GPU held its clocks down and for
// which reasons, ECC counts, clocks and temperature; each where known.
std::string BlockTipText(const BlockRecord& block);

// The chart drawn once and saved to each file in turn; false at the first
// that fails, with "<path>: <reason>", or with why nothing can draw.
bool SaveRunChart(WindowChart which, const RunRecord& record, const std::vector<std::string>& titleLines,
                  const std::vector<ChartFileRequest>& files, std::string& error);

}  // namespace charts
