// The JSON view of a result file (draviklog --json): the run, the disc, the counters and every
// record in one document, with the extension's fields where it is whole and null where not.
#pragma once

#include "app/result_input.h"

#include <string>
#include <vector>

class JsonWriter;
// Record `index` of `input` as the document lists it: one object on one line, with the
// extension's fields where it is whole and null where not.
void json_record(JsonWriter& w, const ResultInput& input, size_t index);

// The document for a result file that was read as `input` from `file`.
std::string result_json(const ResultInput& input, const std::string& file);

// draviklog --json RESULT: the document on standard output; exit 0, or 1 with one line on
// standard error when the file cannot be read or the output cannot be written.
int json_command(const std::vector<std::string>& args);
