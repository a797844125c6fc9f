// The calling thread's error text.
#pragma once

namespace quillfern {

// Replaces the calling thread's text with a copy of message (null: empty).
// Never throws; if the copy cannot be made the previous text stays.
void set_last_error(const char* message) noexcept;

// Empties the calling thread's text, keeping its storage.
void clear_last_error() noexcept;

// The calling thread's text; never null.
const char* last_error_text() noexcept;

}  // namespace quillfern
