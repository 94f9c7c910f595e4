// Finding one header field: CHttpInfoParser::QueryInfo of the last field of
// a 387-byte 206 response head with 11 fields, against llhttp parsing the
// whole head with field and value callbacks that pick out the same field.
// Both copy the value out. The sides run in turns (support/compare.h).
#include <benchmark/benchmark.h>
#include <llhttp.h>
#include <strings.h>

#include <string>

#include "quendal/http_info_parser.h"
#include "support/compare.h"

namespace {

const char kField[] = "Content-Range";

std::string Head() {
  std::string head =
      "HTTP/1.1 206 Partial Content\r\n"
      "Server: test/1.0\r\n"
      "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: 900\r\n"
      "Last-Modified: Sun, 31 Dec 2023 23:59:59 GMT\r\n"
      "Connection: keep-alive\r\n"
      "ETag: \"65920a3f-3e8\"\r\n"
      "Accept-Ranges: bytes\r\n"
      "Cache-Control: max-age=3600\r\n";
  const std::string last = "Content-Range: bytes 100-999/1000\r\n\r\n";
  // The tenth field pads the head to 387 bytes.
  const std::string pad = "X-Request-Id: \r\n";
  // The fields above take 289 bytes, the last one 37 and the pad's own name and line end 16, so
  // 387 - 289 - 37 - 16 leaves 45 fill characters. The fields above must stay within 334 bytes:
  // the arithmetic is unsigned and would wrap to a huge count.
  head += "X-Request-Id: " + std::string(387 - head.size() - last.size() - pad.size(), 'r') +
          "\r\n" + last;
  return head;
}

struct Lookup {
  bool wanted = false;
  std::string value;
};

int OnField(llhttp_t* p, const char* at, size_t len) {
  Lookup* l = static_cast<Lookup*>(p->data);
  // The name is not null-terminated, so its length is checked before the bytes; Content-Type fails
  // there, while Cache-Control, also 13 characters, fails in the comparison. Each name overwrites
  // the flag, so a match holds only for the value that follows.
  l->wanted = len == sizeof(kField) - 1 && strncasecmp(at, kField, len) == 0;
  return 0;
}

int OnValue(llhttp_t* p, const char* at, size_t len) {
  Lookup* l = static_cast<Lookup*>(p->data);
  // Replacing instead of appending is enough because the whole head goes to the parser in one
  // call, so the value arrives in one span.
  if (l->wanted) l->value.assign(at, len);
  return 0;
}

void BM_QueryLastField(benchmark::State& state) {
  const std::string text = Head();
  if (text.size() != 387) state.SkipWithError("head is not 387 bytes");
  const halvik::av::qd::strutf8 head(text.data(), static_cast<uint32_t>(text.size()));
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_header_field = OnField;
  settings.on_header_value = OnValue;
  bool ok = true;
  bench::Comparison(state, "find the last field of a 387-byte response head")
      .Goal(1.0)
      .Loop("quendal", bench::Times([&] {
              halvik::av::qd::strutf8 value;
              ok = halvik::av::CHttpInfoParser::QueryInfo(head, kField, value) && ok;
              benchmark::DoNotOptimize(value.data());
            }))
      .Loop("llhttp", bench::Times([&] {
              // Fresh for each pass: a value left from the one before would satisfy the non-empty
              // check below.
              Lookup lookup;
              llhttp_t parser;
              llhttp_init(&parser, HTTP_RESPONSE, &settings);
              parser.data = &lookup;
              // The head announces 900 body bytes that never come; the parser just waits for them
              // and still returns HPE_OK.
              ok = llhttp_execute(&parser, text.data(), text.size()) == HPE_OK &&
                   !lookup.value.empty() && ok;
              benchmark::DoNotOptimize(lookup.value.data());
            }))
      .Run();
  if (!ok) state.SkipWithError("a side did not find the field");
}

}  // namespace

BENCHMARK(BM_QueryLastField)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
