// Files and folders for the compressed container and its packer: files created new without
// following links, a private temporary folder, and last-write stamps as MS-DOS time and date words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Creates `path` new for writing and reading back (permissions 0666 less the umask). Fails when any entry of that
// name exists, a symbolic link included: nothing is ever written through a link. Returns the
// descriptor for file_write/file_close (platform/file.h), or -1.
int fs_create_new(const char* path);
// Creates a new file under a unique name made from `name_template`, whose last six characters are
// "XXXXXX" and are replaced in place. Same guarantees as fs_create_new. Returns the descriptor or
// -1.
int fs_create_unique(std::string& name_template);
// Gives the file `from` the name `to` in one step, replacing an entry `to` (a link is replaced
// itself, never followed).
bool fs_rename(const char* from, const char* to);
bool fs_unlink(const char* path);
bool fs_rmdir(const char* path);
// True when an entry of that name exists, whatever it is (a dangling link included).
bool fs_entry_exists(const char* path);
// True when `path` is a regular file, or a link to one.
bool fs_is_regular_file(const char* path);
// Names of the entries of a folder, without "." and ".."; empty when it cannot be read.
std::vector<std::string> fs_list_dir(const char* path);
// Makes a new folder only the user can enter, in $TMPDIR or else /tmp, named `prefix` and six
// random characters. Returns its path, or "" on failure.
std::string fs_make_private_dir(const char* prefix);

// Sets the last-write time of an open file to the MS-DOS time and date words, read as local time.
// Out-of-range fields are carried over the way mktime normalises them. The access time becomes now.
bool fs_set_dos_stamp(int fd, uint16_t dos_time, uint16_t dos_date);
// The last-write time of a file as MS-DOS time and date words in local time (seconds rounded down
// to even); times before 1980 give 1980-01-01 00:00:00, after 2107 give 2107-12-31 23:59:58.
bool fs_dos_stamp_of(const char* path, uint16_t* dos_time, uint16_t* dos_date);
// The same conversions on their own, for callers that hold a time already.
int64_t dos_stamp_to_time(uint16_t dos_time, uint16_t dos_date);
void time_to_dos_stamp(int64_t unix_time, uint16_t* dos_time, uint16_t* dos_date);
