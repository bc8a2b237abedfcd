// Private folders of this user's cache, for what the program keeps on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// A private folder of this user's cache: "Quaverly/<name>" in
// $XDG_CACHE_HOME (when absolute), else in $HOME/.cache, else (no absolute
// home) "Quaverly <name>-<uid>" in the temporary folder. Created 0700 with
// its missing parents; none unless it is a real directory (not a link) owned
// by this user with mode 0700, since a shared temporary folder lets anyone
// create it first.
std::optional<std::filesystem::path> private_cache_folder(std::string_view name);
