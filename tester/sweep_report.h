// The words of the sweep of every sector: its lines on standard error, its lines of the summary
// and its parts of the verdict.
#pragma once

#include "tester/sweep.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Whether the sweep fails the test: an unreadable range, an implanted MD5 that differs, a disc
// that does not hold the image it was compared with.
bool sweep_failed(const Sweep& sweep);
// The failure lines: each unreadable range, the implanted MD5 that differs, the image's sizes.
std::vector<std::string> sweep_warnings(const Sweep& sweep, const std::string& image);
// The summary's lines ("Outside files:", "Source:", "Implanted MD5:").
void sweep_summary(const Sweep& sweep, const std::string& image, FILE* out);
// What the verdict adds, with its leading "; " ("" when nothing): the unreadable ranges and an
// implanted MD5 that differs.
std::string sweep_failures(const Sweep& sweep);
// The verdict's line for --against IMAGE.
std::string against_verdict(const Sweep& sweep, const std::string& image);
// "2,521,088".
std::string grouped(uint64_t n);
// The kind of a range in words ("a gap").
const char* area_words(uint8_t kind);
