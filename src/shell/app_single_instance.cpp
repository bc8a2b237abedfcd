/*
 * Matches the whole argument, so "--quit=1" still gives "open".
 */
#include "shell/app_single_instance.h"

#include <algorithm>

std::string single_instance_message(std::span<const std::string> args) {
  return std::ranges::find(args, "--quit") != args.end() ? "quit" : "open";
}
