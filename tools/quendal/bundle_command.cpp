// quendal bundle dump [FILE|-] [-o FILE]
// quendal bundle pack [FILE|-] [-o FILE]
#include <memory>

#include "bundle_format.h"
#include "commands.h"
#include "failure.h"
#include "io.h"

namespace quendal_tool {

namespace {

// Adds the bundle command with its dump and pack subcommands. Each reads its whole input into
// memory, converts it and writes the result as the last step, so a failed check leaves nothing
// written. The serialized bytes must pass both DumpContainer and LibraryReads: for dump these are
// the input, for pack the bytes it has just produced. Faults go through Fail with the input's name
// in front. A Files object carries the paths from option parsing to the callback that uses them.
struct Files {
  std::string input = "-";
  std::string output = "-";
};

void AddFiles(CLI::App* cmd, Files& f, const char* input_kind) {
  cmd->add_option("input", f.input,
                  std::string(input_kind) + " to read (- or none: standard input)");
  cmd->add_option("-o,--output", f.output, "file to write (- or none: standard output)");
}

void RunDump(const Files& f) {
  const std::string name = InputName(f.input);
  const std::string bytes = ReadInput(f.input);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  Dump dump;
  try {
    dump = DumpContainer(data, bytes.size());
  } catch (const DecodeError& e) {
    Fail(Format("%s: offset %zu: %s", name.c_str(), e.offset(), e.what()));
  }
  if (!LibraryReads(data, bytes.size(), dump.bundle)) {
    Fail(
        Format("%s: offset %zu: the library's decoder refuses the block (its deepest container, "
               "%d levels down, starts here)",
               name.c_str(), dump.deepest_at, dump.depth));
  }
  WriteOutput(f.output, FormatDump(dump.doc));
}

void RunPack(const Files& f) {
  const std::string name = InputName(f.input);
  const std::string text = ReadInput(f.input);
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    const size_t at = what.find("at line");
    Fail(name + ": " + (at == std::string::npos ? what : what.substr(at)));
  }
  std::string bytes;
  try {
    bytes = PackContainer(doc);
  } catch (const Failure& e) {
    Fail(name + ": " + e.what());
  }
  // What is written must read back: through the format's rules (a "length"
  // may promise more bytes than follow) and through the library itself.
  const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Only the flag and the depth of this second dump are used, for the library check and its
  // message; its JSON is dropped.
  Dump check;
  try {
    check = DumpContainer(data, bytes.size());
  } catch (const DecodeError& e) {
    Fail(Format("%s: the packed bytes would not read back: offset %zu: %s", name.c_str(),
                e.offset(), e.what()));
  }
  if (!LibraryReads(data, bytes.size(), check.bundle)) {
    Fail(Format(
        "%s: the library's decoder refuses the packed bytes (containers nested %d levels deep)",
        name.c_str(), check.depth));
  }
  WriteOutput(f.output, bytes);
}

}  // namespace

void AddBundleCommand(CLI::App& app) {
  CLI::App* bundle =
      app.add_subcommand("bundle", "Serialized BI bundles and arrays as JSON, and back");
  bundle->require_subcommand(1);

  // CLI11 keeps references to the two strings and fills them when the command line is parsed,
  // after this function has returned. The callback's copy of the shared_ptr keeps them alive until
  // then; a local Files would dangle.
  auto dumpFiles = std::make_shared<Files>();
  CLI::App* dump = bundle->add_subcommand(
      "dump",
      "Decode a serialized bundle or array and print it as JSON, keeping each value's kind");
  AddFiles(dump, *dumpFiles, "serialized container");
  dump->callback([dumpFiles] { RunDump(*dumpFiles); });

  auto packFiles = std::make_shared<Files>();
  CLI::App* pack = bundle->add_subcommand(
      "pack", "Read the JSON that dump prints and write the serialized bytes");
  AddFiles(pack, *packFiles, "JSON document");
  pack->callback([packFiles] { RunPack(*packFiles); });
}

}  // namespace quendal_tool
