// Splitting of a command line into words by POSIX shell quoting rules,
// without expansions and without comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace server {

// Blanks, TABs, CRs and LFs outside quotes separate words; single quotes keep
// everything literally; in double quotes a backslash escapes only '"' and '\';
// outside quotes a backslash makes the next character literal. Touching pieces
// form one word, and empty quotes give an empty word.
// Throws core::ValueError for an unterminated quote ("No closing quotation")
// or a backslash at the very end of the line ("No escaped character").
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace server
