// The file list of the report: a line for each tested record (or each failed one), read in file
// order, with a spinner step on the console for every tested record.
#pragma once

#include "app/report.h"
#include "app/report_extension.h"

// Writes the list between two empty lines, formatting into the report's 256-byte `line`. Stops
// before the next record once a cancel key was pressed. A record's size comes from the extension
// (null: none) where its entry names that record.
void write_file_list(int resultFile, LogMode mode, char* line, ReportExtension* ext);
