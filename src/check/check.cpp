/*
 * Runs the whole diagnosis and turns its result into text and an exit status. diagnose asks for
 * the login-item report once, hands it to the login and port checks and uses it to choose the
 * environment for the PIN dialog check; the findings stay in the order they were collected, which
 * print keeps. print takes the closing line and the status from the same test of the verdicts, so
 * the two cannot disagree. versionText works from the Build alone and asks the system nothing.
 */
#include "check/check.h"

#include <algorithm>
#include <cstdlib>

#include "check/parts.h"

extern char** environ;

namespace oskel::check {
namespace {

// The separator depends on what is already in `out`, so {"a", "b"} with " and " gives "a and b", a
// single item stands bare and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string signing(const Build& build) {
  return build.signs ? "it can sign (PIN dialog: " + build.pinEntry + ")"
                     : "it cannot sign (no PIN dialog in this build)";
}

Finding buildFinding(const Build& build) {
  return {Verdict::ok, "this build",
          "Oskel Cindermoor " + build.version + " at " + build.program + " answers pages on " +
              joined(build.origins, " and ") + "; " + signing(build) + "; login item: " +
              build.loginBackEnd};
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv, so the pointer is tested before the
  // first entry is read.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

}  // namespace

std::string pcscLiteSocket() {
  const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
  // A variable that is set but empty counts as unset; otherwise the result would be an empty path.
  return named != nullptr && *named != '\0' ? named : "/run/pcscd/pcscd.comm";
}

std::vector<Finding> diagnose(const Build& build, const Seams& seams) {
  std::vector<Finding> findings{buildFinding(build)};
  const install::LoginItemReport login = seams.loginItem();
  for (Finding& f : loginFindings(build, login)) findings.push_back(std::move(f));
  findings.push_back(portFinding(build, seams, login));
  for (Finding& f : cardFindings(seams)) findings.push_back(std::move(f));
  // A service that its service manager starts gets the manager's environment, not this one's.
  if (login.serviceEnvironment) {
    findings.push_back(
        pinDialogFinding(build, *login.serviceEnvironment, login.environmentOwner, true));
  } else {
    findings.push_back(
        pinDialogFinding(build, ownEnvironment(), "this session's environment", false));
  }
  return findings;
}

int print(const std::vector<Finding>& findings, std::FILE* out) {
  for (const Finding& f : findings) {
    const char* verdict = f.verdict == Verdict::ok     ? "ok"
                          : f.verdict == Verdict::note ? "note"
                                                       : "problem";
    std::fprintf(out, "%s: %s: %s\n", verdict, f.topic.c_str(), f.text.c_str());
  }
  const bool problem = std::any_of(findings.begin(), findings.end(),
                                   [](const Finding& f) { return f.verdict == Verdict::problem; });
  std::fputs(problem ? "A page cannot be served as it should until the problems above are solved.\n"
                     : "A page can be served.\n",
             out);
  std::fflush(out);
  return problem ? 1 : 0;
}

std::string versionText(const Build& build) {
  return "oskel-cindermoor " + build.version + "\nallowed origins: " + joined(build.origins, " ") +
         "\nsigning: " + (build.signs ? "yes (PIN dialog: " + build.pinEntry + ")" : "no") +
         "\nlogin item: " + build.loginBackEnd + "\n";
}

std::optional<std::string> lookup(const std::vector<std::string>& environment,
                                  std::string_view name) {
  for (const std::string& entry : environment) {
    // The size test comes first so that the index stays inside the entry, and the '=' test keeps
    // PATH from matching PATHEXT=x. An entry `DISPLAY=` yields an empty string, not nullopt, so
    // callers must treat set-but-empty themselves.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace oskel::check
