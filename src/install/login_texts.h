#pragma once
// The texts of the login items. Their one home is src/install/templates/: the build compiles the
// files in (login_texts.cpp.in), the Debian package installs the units made from the same files,
// and the tests read them there. In each text, kProgram stands for the program's path, written
// as its format needs it (unitProgram, desktopExecWord, plistEscape).

#include <string>
#include <string_view>

namespace oskel::install::texts {

inline constexpr std::string_view kProgram = "@PROGRAM@";

extern const std::string_view socketUnit;      // oskel-cindermoor.socket, no placeholder
extern const std::string_view serviceUnit;     // oskel-cindermoor.service.in
extern const std::string_view autostartEntry;  // oskel-cindermoor.desktop.in
extern const std::string_view launchAgent;     // mesk.oskel.cindermoor.plist.in

// `text` with its placeholder replaced by `program` (already written for the format).
[[nodiscard]] inline std::string fill(std::string_view text, std::string_view program) {
  std::string out(text);
  if (const auto at = out.find(kProgram); at != std::string::npos) {
    out.replace(at, kProgram.size(), program);
  }
  return out;
}

}  // namespace oskel::install::texts
