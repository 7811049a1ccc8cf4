// The login item's findings: whether something starts the service for this user, what it starts,
// and whether it is enabled and running.

#include <sys/stat.h>
#include <unistd.h>

#include "check/parts.h"
#include "install/placement.h"

namespace oskel::check {
namespace {

constexpr std::string_view kTopic = "login item";

std::string installAdvice(const Build& build) {
  return "run `" + build.program + " -install` (the Debian package sets this up for every user)";
}

// Why `program` cannot be started, or "" when it can.
std::string unstartable(const std::string& program) {
  // stat follows links, so a link to a program counts as the program, and a link whose target is
  // gone is reported as not existing.
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return "the program does not exist";
  // The file type is tested as well because access with X_OK also succeeds on a directory that may
  // be searched.
  if (!S_ISREG(info.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return "the program is not an executable file";
  }
  return "";
}

// A missing or unstartable program returns at once as a problem, since being enabled or running
// would not help then. After those two returns the verdict can only go from ok to note, while text
// and advice build up.
Finding itemFinding(const Build& build, const install::LoginItemState& item) {
  if (item.program.empty()) {
    return {Verdict::problem, std::string(kTopic),
            item.what + " names no program that can be read: " + installAdvice(build)};
  }
  std::string text = item.what + " (program " + item.program + ")";
  if (const std::string why = unstartable(item.program); !why.empty()) {
    return {Verdict::problem, std::string(kTopic),
            text + ": " + why + ", so nothing starts the service: run -install again from where "
                   "the program is now (`" + build.program + " -install`)"};
  }
  Verdict verdict = Verdict::ok;
  std::vector<std::string> advice;
  if (item.enabled == false) {
    verdict = Verdict::note;
    text += "; it is not enabled, so it does not start the service at the next sign-in";
    advice.push_back(item.enable);
  } else if (item.enabled == true) {
    text += "; enabled";
  }
  // An unset state equals neither false nor true, so nothing is said about it and the verdict
  // stays as it was.
  if (item.running == false) {
    verdict = Verdict::note;
    text += "; not listening now";
    // For an item that is not enabled, the enable command is already in the advice, so the start
    // command is left out.
    if (item.enabled != false) advice.push_back(item.start);
  } else if (item.running == true) {
    text += "; listening now";
  }
  if (!item.unknownWhy.empty()) {
    text += " (the service manager cannot be asked: " + item.unknownWhy + ")";
  }
  if (const std::optional<std::string> concern = install::placementConcern(item.program)) {
    verdict = Verdict::note;
    text += "; " + *concern;
    advice.push_back("put the program where it stays and run -install from there");
  }
  std::string what;
  for (const std::string& a : advice) {
    // An empty command is skipped, so the text never ends in a bare colon. Two pieces of advice
    // read ": A; then B", as for an item that is not enabled and whose program lies in a temporary
    // folder.
    if (a.empty()) continue;
    what += (what.empty() ? ": " : "; then ") + a;
  }
  return {verdict, std::string(kTopic), text + what};
}

}  // namespace

// Without items the result is a single note, with the reason in brackets if the report gives one.
// Otherwise the findings follow the order of the items, and the note about two starters comes
// after them.
std::vector<Finding> loginFindings(const Build& build, const install::LoginItemReport& report) {
  if (report.items.empty()) {
    std::string text = "nothing starts the service for this user";
    if (!report.unknownWhy.empty()) text += " (" + report.unknownWhy + ")";
    return {{Verdict::note, std::string(kTopic), text + ": " + installAdvice(build)}};
  }
  std::vector<Finding> findings;
  for (const install::LoginItemState& item : report.items) {
    findings.push_back(itemFinding(build, item));
  }
  if (report.items.size() > 1) {
    // Both start a copy at sign-in; the second finds the port taken and ends, harmlessly, but
    // which of them serves is left to chance.
    findings.push_back({Verdict::note, std::string(kTopic),
                        report.items[0].what + " and " + report.items[1].what +
                            " both start the service: run `" + build.program +
                            " -install` again, which keeps only one"});
  }
  return findings;
}

}  // namespace oskel::check
