// Release notes (a web page or a feed's description) as the short plain text
// the restart prompt shows under its question.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The page's main content without markup or page furniture, block elements
// as line breaks, list items as bullet lines, at most 900 characters and "…".
std::string release_notes_text(std::string_view html);
// The lines of `text` (split at "\n") with their blanks collapsed, leaving
// out empty lines and bullets without text.
std::vector<std::string> release_note_lines(std::string_view text);
