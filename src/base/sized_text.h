#pragma once
// Text written in two passes, first counted, then into a string of exactly that length: it is
// allocated once and never grows, so no partial copy of it is left behind in freed memory, and a
// reused string keeps its room. `put(out)` writes the text by calling out.put(char) and
// out.put(std::string_view), the same way both times.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace oskel {

struct TextCounter {
  std::size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view text) { size += text.size(); }
};

struct TextWriter {
  char* at;
  void put(char c) { *at++ = c; }
  void put(std::string_view text) { at = std::copy(text.begin(), text.end(), at); }
};

// Replaces `out` with the text that `put` writes.
template <class String, class Put>
void writeSized(String& out, Put&& put) {
  TextCounter count;
  put(count);
  out.assign(count.size, '\0');
  TextWriter writer{out.data()};
  put(writer);
}

}  // namespace oskel
