#include "last_error.hpp"

#include <string>

namespace quillfern {
namespace {

// Created empty at its first use on a thread, destroyed when the thread ends.
std::string& thread_text() noexcept {
  thread_local std::string text;
  return text;
}

}  // namespace

void set_last_error(const char* message) noexcept {
  try {
    thread_text().assign(message ? message : "");
  } catch (...) {
    // Keeping the previous text is the documented outcome of a failed copy.
  }
}

void clear_last_error() noexcept {
  thread_text().clear();
}

const char* last_error_text() noexcept {
  return thread_text().c_str();
}

}  // namespace quillfern
