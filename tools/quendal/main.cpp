// quendal: looks at what the Quendal library sends and stores.
//
// Exit codes: 0 success, 1 the work failed, 2 bad usage. Every error is one
// line on standard error: "quendal <command>: <where>: <what>".
#include <stdio.h>

#include <algorithm>
#include <new>
#include <string>

#include "commands.h"
#include "failure.h"

namespace {

// "quendal bundle dump": the program and the subcommands chosen so far.
std::string CommandPath(const CLI::App& app) {
  std::string path = app.get_name();
  const CLI::App* at = &app;
  for (;;) {
    std::vector<const CLI::App*> subs =
        at->get_subcommands([](const CLI::App* s) { return s->parsed(); });
    if (subs.empty()) return path;
    at = subs.front();
    path += " " + at->get_name();
  }
}

// The subcommand chosen last.
const CLI::App* ChosenCommand(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    std::vector<const CLI::App*> subs =
        at->get_subcommands([](const CLI::App* s) { return s->parsed(); });
    if (subs.empty()) return at;
    at = subs.front();
  }
}

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "unknown option --max-redir; did you mean --max-redirs?" for the first
// argument of the command that looks like an option, "" for none. Only the
// option's name is shown (an "=value" may be a credential).
std::string UnknownOption(const CLI::App& command) {
  for (const std::string& arg : command.remaining()) {
    if (arg.size() < 2 || arg[0] != '-' || arg == "-") continue;
    const std::string name = arg.substr(0, arg.find('='));
    if (name.size() > 64) return "unknown option (see --help)";
    std::string best;
    size_t bestDistance = 3;  // at most two edits away
    for (const CLI::Option* option : command.get_options()) {
      for (const std::string& known : option->get_lnames()) {
        const size_t d = EditDistance(name, "--" + known);
        if (d < bestDistance) {
          bestDistance = d;
          best = "--" + known;
        }
      }
    }
    return "unknown option " + name + (best.empty() ? "" : "; did you mean " + best + "?");
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Looks at what the Quendal library sends and stores.", "quendal");
  app.set_version_flag("--version", QUENDAL_TOOL_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 success, 1 the work failed, 2 bad usage; get also 3 to 9 by the class of "
      "failure (see quendal get --help). See quendal COMMAND --help.");
  quendal_tool::AddBundleCommand(app);
  quendal_tool::AddGetCommand(app);
  quendal_tool::AddTeaCommand(app);
  quendal_tool::AddTextCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help and --version.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11's messages name the arguments they did not expect; under tea
    // that may be a key typed without -k, under get credentials typed
    // without their option, which are never printed.
    const std::string path = CommandPath(app);
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    const std::string unknown = extras ? UnknownOption(*ChosenCommand(app)) : "";
    if (!unknown.empty()) {
      fprintf(stderr, "%s: %s (see %s --help)\n", path.c_str(), unknown.c_str(), path.c_str());
      return quendal_tool::kExitUsage;
    }
    const char* secret = !extras ? nullptr
                         : path.rfind("quendal tea", 0) == 0
                             ? "unexpected argument (a key goes after -k)"
                         : path.rfind("quendal get", 0) == 0
                             ? "unexpected argument (get takes one URL; credentials go after "
                               "--user or --proxy-user)"
                             : nullptr;
    fprintf(stderr, "%s: %s (see %s --help)\n", path.c_str(), secret ? secret : e.what(),
            path.c_str());
    return quendal_tool::kExitUsage;
  } catch (const quendal_tool::Failure& e) {
    fprintf(stderr, "%s: %s\n", CommandPath(app).c_str(), e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "%s: out of memory\n", CommandPath(app).c_str());
    return quendal_tool::kExitFailed;
  }
  return quendal_tool::kExitOk;
}
