// quendal: looks at what the Quendal library sends and stores.
//
// Exit codes: 0 success, 1 the work failed, 2 bad usage. Every error is one
// line on standard error: "quendal <command>: <where>: <what>".
#include <stdio.h>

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Looks at what the Quendal library sends and stores.", "quendal");
  app.set_version_flag("--version", QUENDAL_TOOL_VERSION);
  app.require_subcommand(1);
  app.footer("Exit codes: 0 success, 1 the work failed, 2 bad usage. See quendal COMMAND --help.");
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
