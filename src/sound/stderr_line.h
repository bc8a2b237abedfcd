// A line on standard error for the output stream and its supervisor.
#pragma once

#include <cstdio>
#include <string>

inline void write_stderr(const std::string &line) { std::fputs(line.c_str(), stderr); }
