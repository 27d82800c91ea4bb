// Small file helpers. Failures are FileError with the conventional text
// "[Errno <n>] <reason>: '<path>'", e.g.
// "[Errno 2] No such file or directory: 'a/b.json'".
#pragma once

#include <string>
#include <string_view>

namespace core::files {

// Refuses a path that holds a NUL character, which the system calls would
// take as its end (so "a.csv\0.x" would open a.csv): ValueError
// "embedded NUL character in path 'a.csv\x00.x'". Every operation that takes
// a path from a caller checks it; the file helpers below check theirs too.
void check_path(std::string_view path);

// The whole file as bytes.
std::string read_bytes(const std::string& path);
// The whole file as UTF-8 text, bytes unchanged (no newline translation);
// ValueError naming the byte position when it is not UTF-8.
std::string read_text(const std::string& path);

// Creates or truncates the file and writes the data.
void write_bytes(const std::string& path, std::string_view data);
void write_text(const std::string& path, std::string_view text);

// False for a path holding a NUL character (no such file can exist).
bool exists(const std::string& path);
bool is_folder(const std::string& path);

// The home folder: $HOME when set and not empty, else the password database's entry.
std::string home_folder();
// Folder of the running program (/proc/self/exe, symbolic links resolved).
std::string executable_folder();
// Folder of the loaded program or shared library that contains `address`
// (symbolic links resolved); RuntimeError when no loaded file holds it.
std::string library_folder(const void* address);

// Creates one folder level (the parent must exist). Returns true when created,
// false when a folder of that name is already there; FileError otherwise.
bool make_folder(const std::string& path);

// FileError for `path` from an errno value: "[Errno 2] No such file or directory: 'path'".
[[noreturn]] void throw_file_error(int error_number, const std::string& path);

}  // namespace core::files
