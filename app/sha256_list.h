// A checksum list from a test (draviklog --sha256sum): the SHA-256 of every file that was read
// whole, in the form the digest tools write and read, named from the disc's root.
#pragma once

#include "app/result_input.h"

#include <string>
#include <vector>

// "HEX  NAME\n" for a name; a name with a backslash, a line feed or a carriage return gets a
// leading backslash and its bytes escaped as \\, \n and \r, as the digest tools do.
std::string sha256_list_line(const std::string& hex, const std::string& name);

// The list of every record with a digest, in record order.
std::string sha256_list(const ResultInput& input);

// What the list leaves out and why, as one line without its end: "3 files left out: 1 not
// tested, 1 not read whole, 1 without a digest"; "" when every record has a digest.
std::string sha256_left_out(const ResultInput& input);

// draviklog --sha256sum RESULT: the list on standard output; exit 0, or 1 with one line on
// standard error when the file cannot be read or the output cannot be written. What the list
// leaves out is said on standard error.
int sha256sum_command(const std::vector<std::string>& args);
