// What a second start of the program tells the running one.
#pragma once

#include <span>
#include <string>

// "quit" when any argument (the program name left out) is exactly "--quit",
// else "open".
std::string single_instance_message(std::span<const std::string> args);
